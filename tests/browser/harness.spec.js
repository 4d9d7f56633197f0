// The harness itself: a real client started with a private data folder opens
// its boot page on loopback, serves the page and the icon, and the dev
// service answers where the boot page hands over.
const { test, expect } = require('./harness/desk');

test('the client serves its boot page and icon to Chromium', async ({ page, desk, service }) => {
  expect(desk.origin).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/);
  expect(desk.token).toMatch(/^[0-9a-f]{32}$/);

  const boot = await page.request.get(desk.bootUrl);
  expect(boot.status()).toBe(200);
  expect(boot.headers()['content-type']).toBe('text/html; charset=utf-8');
  expect(await boot.text()).not.toContain('__LOCAL_TOKEN__');

  const icon = await page.request.get(`${desk.origin}/favicon.ico`);
  expect(icon.status()).toBe(200);
  expect(icon.headers()['content-type']).toBe('image/x-icon');

  // Where the boot page hands over, opened in Chromium itself.
  const cafe = await page.goto(`${service.url}/cafe`);
  expect(cafe.status()).toBe(200);
  await expect(page).toHaveTitle(/Tarnevo service/);

  // The client's state as the page reads it, from its own data folder.
  const state = await desk.state(page.request);
  expect(state.config.api_url).toBe(service.url);
  expect(state.config.desk_id).toBe('BROWSER-DESK');
});
