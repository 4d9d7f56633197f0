// The dashboard page with desks of their own: other GPUs, a desk that quits,
// and the desk that renders for the README's screenshots.
const { test, expect, screenshotPath } = require('./harness/desk');
const {
  MARKUP,
  POLL_MS,
  REQUEST_LIMIT_MS,
  STAND_IN_ENGINE,
  call,
  gpuEnv,
  open,
  signInWithKey,
} = require('./harness/dashboard');

test.describe('desks with their own GPUs', () => {
  test('two GPUs from nvidia-smi give two tabs, and a click selects one', async ({
    page,
    service,
    startDesk,
    workFolder,
  }) => {
    const desk = await startDesk({
      config: { api_url: service.url },
      env: gpuEnv(workFolder, ['NVIDIA GeForce RTX 4090', 'NVIDIA RTX A4000']),
    });
    await signInWithKey(page.request, desk, service);
    await open(page, desk);
    const tabs = page.locator('#gpu-tabs [role="tab"]');
    await expect(tabs).toHaveText(['GPU 0 · RTX 4090', 'GPU 1 · NVIDIA RTX A4000']);
    await expect(tabs.nth(0)).toHaveAttribute('aria-selected', 'true');
    await expect(page.locator('#kpi-load')).toHaveText('7%');
    await expect(page.locator('#kpi-load-sub')).toHaveText('RTX 4090 · 45°C · 62 W');

    await tabs.nth(1).click();
    await expect(tabs.nth(1)).toHaveAttribute('aria-selected', 'true');
    await expect(tabs.nth(0)).toHaveAttribute('aria-selected', 'false');
    await expect(page.locator('#kpi-load-sub')).toHaveText('NVIDIA RTX A4000 · 45°C · 62 W');
    // The choice holds over the next poll.
    const polled = page.waitForResponse('**/local/state');
    await page.clock.runFor(POLL_MS);
    await polled;
    await expect(tabs.nth(1)).toHaveAttribute('aria-selected', 'true');
    await expect(page.locator('#v-vram')).toHaveText('1.0 / 24 GB');
    await expect(page.locator('#m-load')).toHaveAttribute('data-lit', '3');
  });

  test('markup in state and log text shows as text: a GPU named with an <img> tag, in its tab and in the log', async ({
    page,
    service,
    startDesk,
    workFolder,
  }) => {
    const desk = await startDesk({ config: { api_url: service.url }, env: gpuEnv(workFolder, [MARKUP]) });
    await signInWithKey(page.request, desk, service);
    await open(page, desk);
    // The benchmark logs the name of the first GPU.
    await call(page.request, desk, 'POST', '/local/benchmark');
    const polled = page.waitForResponse('**/local/state');
    await page.clock.runFor(POLL_MS);
    await polled;
    const line = page.locator('#log li span', { hasText: 'First-run benchmark complete' });
    await expect(line).toContainText(`· ${MARKUP} (24 GB VRAM) ·`);
    await expect(page.locator('#gpu-tabs [role="tab"]')).toHaveText([`GPU 0 · ${MARKUP}`]);
    await expect(page.locator('img')).toHaveCount(0);
    expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
  });
});

test('Quit App in the drawer ends the client', async ({ page, service, startDesk }) => {
  const desk = await startDesk({ config: { api_url: service.url } });
  await signInWithKey(page.request, desk, service);
  await open(page, desk);
  await page.getByRole('button', { name: 'Settings' }).click();
  const quit = page.waitForResponse('**/local/quit');
  await page.getByRole('button', { name: 'Quit App' }).click();
  expect(await (await quit).json()).toEqual({ ok: true });
  expect(await desk.exit()).toEqual({ code: 0, signal: null });
});

test('once the client has exited the pill says it is not answering', async ({ page, service, startDesk }) => {
  const desk = await startDesk({ config: { api_url: service.url } });
  await signInWithKey(page.request, desk, service);
  await open(page, desk);
  await expect(page.locator('#status-pill')).toHaveAttribute('data-tone', /good|warn/);
  await desk.kill();
  for (const inARow of [1, 2]) {
    await page.clock.runFor(POLL_MS);
    await expect.poll(() => page.evaluate('failedPolls')).toBe(inARow);
  }
  await expect(page.locator('#status-text')).toHaveText('Client not answering');
  await expect(page.locator('#status-pill')).toHaveAttribute('data-tone', 'bad');
});

test('a client that hangs: each poll that runs out of time counts as failed, one poll at a time, and a button gives up too', async ({
  page,
  service,
  startDesk,
}) => {
  const desk = await startDesk({ config: { api_url: service.url } });
  await signInWithKey(page.request, desk, service);
  let asked = 0;
  let waiting = 0;
  let mostWaiting = 0;
  const isPoll = (request) => new URL(request.url()).pathname === '/local/state';
  page.on('request', (request) => {
    if (!isPoll(request)) return;
    asked += 1;
    waiting += 1;
    mostWaiting = Math.max(mostWaiting, waiting);
  });
  for (const ended of ['requestfinished', 'requestfailed']) {
    page.on(ended, (request) => {
      if (isPoll(request)) waiting -= 1;
    });
  }
  const alerts = [];
  page.on('dialog', (dialog) => {
    alerts.push(dialog.message());
    dialog.dismiss();
  });
  await open(page, desk);
  const pill = page.locator('#status-pill');
  const text = page.locator('#status-text');
  await expect(pill).toHaveAttribute('data-tone', /good|warn/);
  await expect.poll(() => waiting).toBe(0);

  desk.suspend();
  try {
    // The ticks that come while the poll waits start no other.
    await page.clock.runFor(POLL_MS);
    await expect.poll(() => asked).toBe(2);
    await page.clock.runFor(REQUEST_LIMIT_MS - 1);
    await expect.poll(() => page.evaluate('failedPolls')).toBe(0);
    await page.clock.runFor(1);
    await expect.poll(() => page.evaluate('failedPolls')).toBe(1);
    await expect(pill).toHaveAttribute('data-tone', /good|warn/);

    await page.clock.runFor(POLL_MS);
    await expect.poll(() => asked).toBe(3);
    await page.clock.runFor(REQUEST_LIMIT_MS);
    await expect.poll(() => page.evaluate('failedPolls')).toBe(2);
    await expect(text).toHaveText('Client not answering');
    await expect(pill).toHaveAttribute('data-tone', 'bad');

    await page.getByRole('button', { name: 'Pause Engine' }).click();
    await page.clock.runFor(REQUEST_LIMIT_MS);
    await expect.poll(() => alerts).toEqual(['Client not answering']);
  } finally {
    desk.resume();
  }
  expect(mostWaiting).toBe(1);

  // Answered again: the next poll is on the page. (The pause that reached
  // the client before it hung is carried out now, so the pill may say so.)
  await expect(async () => {
    await page.clock.runFor(POLL_MS);
    await expect(text).not.toHaveText('Client not answering', { timeout: 1000 });
  }).toPass();
  await expect(pill).not.toHaveAttribute('data-tone', 'bad');
  expect(mostWaiting).toBe(1);
});

test('a signed-in desk that cannot reach its service shows why its engine is paused', async ({
  page,
  startDesk,
  unusedPort,
}) => {
  const desk = await startDesk({
    config: { api_url: `http://127.0.0.1:${unusedPort}`, auth_token: 'tarnevo_sk_browser_tests', auth_mode: 'api_key' },
  });
  await expect.poll(async () => (await desk.state(page.request)).ws_state).toBe('error');
  await open(page, desk);
  await expect(page.locator('#kpi-player')).toHaveText('Paused');
  await expect(page.locator('#kpi-player-sub')).toHaveText('Waiting for internet connection…');
  expect((await desk.state(page.request)).engine_enabled).toBe(true);
});

// The pictures of the README: a desk of its own that renders the dev
// service's sample tasks with the stand-in engine, so that its tiles, log and
// proof are real.
test('screenshots of the dashboard signed out and signed in, in both themes', async ({
  page,
  service,
  startDesk,
  workFolder,
}, testInfo) => {
  const desk = await startDesk({
    config: { api_url: service.url, cafe_id: 'corner-cafe', desk_id: 'BAR-03', ceiling_w: 320 },
    env: gpuEnv(workFolder, ['NVIDIA GeForce RTX 4070 SUPER']),
  });
  await open(page, desk);
  const theme = page.locator('#theme-btn');
  await expect(page.locator('#email-desk')).toHaveValue('BAR-03');
  const shoot = async (name) => {
    await page.mouse.move(0, 0); // no hover on the theme button
    await page.screenshot({ path: screenshotPath(testInfo, name), fullPage: true });
  };
  await shoot('dashboard-signed-out-dark.png');
  await theme.click();
  await shoot('dashboard-signed-out-light.png');

  await call(page.request, desk, 'POST', '/local/settings', {
    blender_path: STAND_IN_ENGINE,
    dedicated_mode: true,
  });
  await call(page.request, desk, 'POST', '/local/proof');
  await signInWithKey(page.request, desk, service);
  // A rendered tile, and history enough for the chart to draw.
  await expect
    .poll(
      async () => {
        const state = await desk.state(page.request);
        return Math.min(state.tiles_completed, state.telemetry_history.length >= 3 ? 1 : 0);
      },
      { timeout: 60_000 },
    )
    .toBe(1);
  await page.clock.runFor(POLL_MS);
  await expect(page.locator('#status-text')).toHaveText(/^Connected · tarnevo\.studio · \d+ ms$/);
  await expect(page.locator('#tiles i.done').first()).toBeVisible();
  await shoot('dashboard-signed-in-light.png');
  await theme.click();
  await shoot('dashboard-signed-in-dark.png');
});
