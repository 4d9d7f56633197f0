// The boot page in Chromium against the real client: the hand-over to the
// service once the client is online, the offline texts and their rhythm, a
// failing local API, Retry and Quit. The page's timers run on Playwright's
// clock, so no test waits for real time to pass.
const { test, expect, screenshotPath } = require('./harness/desk');

const HOST = 'tarnevo.studio';
const DEFAULT_BASE_URL = 'https://tarnevo.studio';
const OFFLINE_DESCRIPTION =
  'Tarnevo Cafe Client requires an active connection to tarnevo.studio for login, GPU job routing, ' +
  'and automatic updates. Retrying every 3 seconds…';
const START = new Date('2026-03-02T08:00:00Z').getTime();
// The page's rhythm and its limit on how long a check may wait for the client.
const FIRST_RETRY_MS = 650;
const RETRY_MS = 3000;
const REQUEST_LIMIT_MS = 5000;

// The page's timers stand still from here on until the test moves them.
async function pauseClock(page) {
  await page.clock.install({ time: START });
  await page.clock.pauseAt(START + 1000);
}

// How many checks the page has started; its counter is a global of its script.
function checks(page) {
  return page.evaluate('checks');
}

// Until the check under way has been answered and shown.
async function checkSettled(page) {
  await expect(page.locator('main')).toHaveAttribute('aria-busy', 'false');
}

// A client that is offline: its service is a port that nobody answers. Waits
// until the client has found that out, so the page reads a settled state.
async function offlineDesk(startDesk, unusedPort, request) {
  const desk = await startDesk({ config: { api_url: `http://127.0.0.1:${unusedPort}` } });
  await expect.poll(async () => (await desk.state(request)).internet_error).not.toBeNull();
  return desk;
}

// Holds every /local/state call until released; resolves `asked` on the first.
async function holdState(page) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  let asked;
  const first = new Promise((resolve) => (asked = resolve));
  await page.route('**/local/state', async (route) => {
    asked();
    await released;
    await route.fallback();
  });
  return { first, release };
}

// The boot page as the client's app window shows it: a window of its own,
// which its script may close (a tab that the test opened could not be).
async function openWindow(page, url) {
  const opened = page.waitForEvent('popup');
  await page.evaluate((address) => window.open(address, '_blank', 'popup'), url);
  const popup = await opened;
  await popup.waitForLoadState();
  return popup;
}

const pill = (page) => page.getByRole('status');
const retry = (page) => page.getByRole('button', { name: 'Retry now' });
const quit = (page) => page.getByRole('button', { name: 'Quit' });

test.describe('online', () => {
  for (const { name, suffix } of [
    { name: 'configured service', suffix: '' },
    { name: 'configured service with trailing slashes', suffix: '///' },
  ]) {
    test(`hands the window over to the ${name}`, async ({ page, service, startDesk }) => {
      const desk = await startDesk({ config: { api_url: service.url + suffix } });
      await expect.poll(async () => (await desk.state(page.request)).internet_online).toBe(true);

      // What the page shows as it hands over; the next document follows at
      // once, so the page reports its texts as they change.
      const shown = [];
      await page.exposeFunction('reportBootTexts', (texts) => shown.push(texts));
      await page.addInitScript(() => {
        if (location.pathname !== '/boot') return;
        document.addEventListener('DOMContentLoaded', () => {
          const report = () =>
            window.reportBootTexts([
              document.querySelector('h1').textContent,
              document.getElementById('pill').textContent,
              history.length,
            ]);
          new MutationObserver(report).observe(document.querySelector('main'), {
            subtree: true,
            childList: true,
            characterData: true,
          });
        });
      });
      const handedOver = page.waitForRequest((request) => request.url().startsWith(service.url));
      await page.goto(desk.bootUrl);
      const target = new URL((await handedOver).url());
      await page.waitForURL((url) => url.pathname === '/cafe');

      expect(shown.at(-1)[0]).toBe('Opening tarnevo studio…');
      expect(shown.at(-1)[1]).toMatch(/^Online · \d+ ms$/);
      expect(target.origin).toBe(service.url);
      expect(target.pathname).toBe('/cafe');
      expect(target.search).toBe(
        `?bridge=${encodeURIComponent(desk.origin)}&token=${encodeURIComponent(desk.token)}`,
      );
      expect(target.search).toContain('bridge=http%3A%2F%2F127.0.0.1%3A');
      expect(target.searchParams.get('bridge')).toBe(desk.origin);
      expect(target.searchParams.get('token')).toBe(desk.token);
      await expect(page).toHaveTitle(/Tarnevo service/);
      // Replaced, not pushed: Back does not lead to the boot page.
      expect(await page.evaluate(() => history.length)).toBe(shown.at(-1)[2]);
    });
  }

  // The client refuses such an address from the web application, but a
  // config.json edited by hand may still hold one; the state says so here.
  for (const apiUrl of [
    'javascript:window.reportScript()//x',
    ' JavaScript:window.reportScript()//x',
    'data:text/html,<script>opener.reportScript()</script>',
    'tarnevo.studio',
  ]) {
    test(`hands the window only to a web address: the default service instead of ${JSON.stringify(apiUrl)}`, async ({
      page,
      desk,
    }) => {
      await page.route('**/local/state', async (route) => {
        const reply = await route.fetch();
        const state = await reply.json();
        await route.fulfill({
          response: reply,
          json: { ...state, internet_online: true, config: { ...state.config, api_url: apiUrl } },
        });
      });
      // Nobody answers the default service inside the test's network.
      await page.route(`${DEFAULT_BASE_URL}/**`, (route) =>
        route.fulfill({ contentType: 'text/html', body: '<title>Tarnevo service</title>' }),
      );
      let ranScript;
      const scriptRan = new Promise((resolve) => (ranScript = resolve));
      await page.exposeFunction('reportScript', () => ranScript('a script ran in the boot page'));
      // The next document the window asks for, whatever its address.
      const handedOver = page.waitForRequest(
        (request) => request.isNavigationRequest() && request.url() !== desk.bootUrl,
      );

      await page.goto(desk.bootUrl);
      const outcome = await Promise.race([handedOver, scriptRan]);
      expect(typeof outcome === 'string' ? outcome : 'handed over').toBe('handed over');
      const target = new URL(outcome.url());
      expect(target.origin).toBe(DEFAULT_BASE_URL);
      expect(target.pathname).toBe('/cafe');
      expect(target.searchParams.get('bridge')).toBe(desk.origin);
      expect(target.searchParams.get('token')).toBe(desk.token);
    });
  }
});

test.describe('offline', () => {
  for (const { name, stateError, shown } of [
    { name: "the client's reason", stateError: undefined, shown: /^Internet required — cannot reach tarnevo\.studio \(/ },
    { name: 'the health address when the client holds no reason', stateError: null, shown: `Cannot reach ${DEFAULT_BASE_URL}/api/health` },
  ]) {
    test(`says nothing at the first check, then shows ${name}`, async ({ page, startDesk, unusedPort }) => {
      const desk = await offlineDesk(startDesk, unusedPort, page.request);
      if (stateError !== undefined) {
        await page.route('**/local/state', async (route) => {
          const reply = await route.fetch();
          await route.fulfill({ response: reply, json: { ...(await reply.json()), internet_error: stateError } });
        });
      }
      await pauseClock(page);
      await page.goto(desk.bootUrl);
      await checkSettled(page);
      expect(await checks(page)).toBe(1);
      await expect(pill(page)).toHaveText(`Connecting to ${HOST}…`);
      await expect(page.getByRole('heading', { level: 1 })).toHaveText('Starting Tarnevo Cafe Client');
      await expect(page.getByRole('alert')).toBeHidden();
      await expect(retry(page)).toBeHidden();

      await page.clock.runFor(649);
      expect(await checks(page)).toBe(1);
      await page.clock.runFor(1);
      expect(await checks(page)).toBe(2);
      await expect(pill(page)).toHaveText('Offline · Internet required');
      await expect(page.getByRole('heading', { level: 1 })).toHaveText('Internet connection required');
      await expect(page.locator('#description')).toHaveText(OFFLINE_DESCRIPTION);
      await expect(page.getByRole('alert')).toHaveText(shown);
      if (stateError === undefined) {
        await expect(page.getByRole('alert')).toHaveText((await desk.state(page.request)).internet_error);
      }
      await expect(retry(page)).toBeVisible();

      await checkSettled(page);
      await page.clock.runFor(2999);
      expect(await checks(page)).toBe(2);
      await page.clock.runFor(1);
      expect(await checks(page)).toBe(3);
    });
  }

  test('Retry now checks at once and the next check follows a period after it', async ({ page, startDesk, unusedPort }) => {
    const desk = await offlineDesk(startDesk, unusedPort, page.request);
    await pauseClock(page);
    await page.goto(desk.bootUrl);
    await page.clock.runFor(650);
    await expect(retry(page)).toBeVisible();
    await checkSettled(page);
    await page.clock.runFor(1500);

    const held = await holdState(page);
    await retry(page).click();
    await held.first;
    expect(await checks(page)).toBe(3);
    await expect(retry(page)).toBeHidden();
    await expect(pill(page)).toHaveText('Retrying…');
    held.release();
    await expect(pill(page)).toHaveText('Offline · Internet required');
    await expect(retry(page)).toBeVisible();
    await checkSettled(page);

    // The check that was due 1500 ms later gave way to the retry's own.
    await page.clock.runFor(2999);
    expect(await checks(page)).toBe(3);
    await page.clock.runFor(1);
    expect(await checks(page)).toBe(4);
  });

  test('however often Retry now is clicked, the page keeps one chain of checks', async ({
    page,
    startDesk,
    unusedPort,
  }) => {
    const desk = await offlineDesk(startDesk, unusedPort, page.request);
    let asked = 0;
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/local/state') asked += 1;
    });
    await pauseClock(page);
    await page.goto(desk.bootUrl);
    await page.clock.runFor(650);
    await expect(retry(page)).toBeVisible();
    await checkSettled(page);
    for (let click = 1; click <= 5; click += 1) {
      const before = asked;
      await retry(page).click();
      await expect(retry(page)).toBeVisible();
      await checkSettled(page);
      await expect.poll(() => asked, `click ${click}`).toBe(before + 1);
    }

    // Three periods of the chain, each let run out and its check answered.
    const before = asked;
    for (let period = 0; period < 3; period += 1) {
      await page.clock.runFor(3000);
      await checkSettled(page);
    }
    expect(asked - before).toBeGreaterThanOrEqual(3);
    expect(asked - before).toBeLessThanOrEqual(4);
  });
});

test.describe('local bridge error', () => {
  for (const { name, answer, shown } of [
    { name: 'a failing status', answer: { status: 500, body: 'boom' }, shown: 'Error: Local bridge HTTP 500' },
    { name: 'a reply that is not JSON', answer: { status: 200, body: 'not json' }, shown: /^SyntaxError: / },
  ]) {
    test(`shows ${name} with its text`, async ({ page, desk }) => {
      await page.route('**/local/state', (route) => route.fulfill(answer));
      await pauseClock(page);
      await page.goto(desk.bootUrl);
      await expect(pill(page)).toHaveText('Local bridge error');
      await expect(page.getByRole('alert')).toHaveText(shown);
      await expect(retry(page)).toBeVisible();
    });
  }

  test('shows the failed call once the client is gone, and Retry tries again', async ({ page, startDesk, unusedPort }) => {
    const desk = await offlineDesk(startDesk, unusedPort, page.request);
    await pauseClock(page);
    await page.goto(desk.bootUrl);
    await checkSettled(page);
    await desk.kill();
    await page.clock.runFor(650);
    await expect(pill(page)).toHaveText('Local bridge error');
    await expect(page.getByRole('alert')).toHaveText('TypeError: Failed to fetch');

    await retry(page).click();
    expect(await checks(page)).toBe(3);
    await expect(retry(page)).toBeVisible();
    await expect(pill(page)).toHaveText('Local bridge error');
  });
});

test.describe('a client that hangs', () => {
  test('the check runs out of time and says so, Retry meanwhile starts no second check, and the checks go on', async ({
    page,
    startDesk,
    unusedPort,
  }) => {
    const desk = await offlineDesk(startDesk, unusedPort, page.request);
    let waiting = 0;
    let mostWaiting = 0;
    const isCheck = (request) => new URL(request.url()).pathname === '/local/state';
    page.on('request', (request) => {
      if (isCheck(request)) mostWaiting = Math.max(mostWaiting, ++waiting);
    });
    for (const ended of ['requestfinished', 'requestfailed']) {
      page.on(ended, (request) => {
        if (isCheck(request)) waiting -= 1;
      });
    }
    await pauseClock(page);
    await page.goto(desk.bootUrl);
    await checkSettled(page);
    await page.clock.runFor(FIRST_RETRY_MS);
    await expect(retry(page)).toBeVisible();
    await checkSettled(page);

    desk.suspend();
    try {
      await page.clock.runFor(RETRY_MS);
      await expect(page.locator('main')).toHaveAttribute('aria-busy', 'true');
      expect(await checks(page)).toBe(3);
      await retry(page).click();
      await expect(pill(page)).toHaveText('Retrying…');
      expect(await checks(page)).toBe(3);

      await page.clock.runFor(REQUEST_LIMIT_MS);
      await expect(pill(page)).toHaveText('Local bridge error');
      await expect(page.getByRole('alert')).toHaveText('Error: Local bridge not answering');
      await expect(retry(page)).toBeVisible();
      await checkSettled(page);
    } finally {
      desk.resume();
    }
    expect(mostWaiting).toBe(1);

    await page.clock.runFor(RETRY_MS);
    await expect(pill(page)).toHaveText('Offline · Internet required');
    expect(await checks(page)).toBe(4);
    expect(mostWaiting).toBe(1);
  });
});

test.describe('Quit', () => {
  test('sends /local/quit with the token, the client exits 0 and the window closes', async ({
    page,
    startDesk,
    unusedPort,
  }) => {
    const desk = await offlineDesk(startDesk, unusedPort, page.request);
    const boot = await openWindow(page, desk.bootUrl);
    const sent = boot.waitForRequest((request) => request.url().endsWith('/local/quit'));
    const closed = boot.waitForEvent('close');
    await quit(boot).click();
    const request = await sent;
    expect(request.method()).toBe('POST');
    expect(request.headers()['x-tarnevo-local-token']).toBe(desk.token);
    await closed;
    expect(await desk.exit()).toEqual({ code: 0, signal: null });
  });

  test('closes the window even when the client is already gone', async ({ page, startDesk, unusedPort }) => {
    const desk = await offlineDesk(startDesk, unusedPort, page.request);
    const boot = await openWindow(page, desk.bootUrl);
    await desk.kill();
    const closed = boot.waitForEvent('close');
    await quit(boot).click();
    await closed;
  });
});

test.describe('screenshots', () => {
  test('checking and offline', async ({ page, startDesk }, testInfo) => {
    // The default service, which nobody answers inside the test's network:
    // what a café owner sees when the line is down. No request is routed,
    // as Playwright would then refuse the page its icon.
    const desk = await startDesk({ config: {} });
    await expect.poll(async () => (await desk.state(page.request)).internet_error).not.toBeNull();
    await pauseClock(page);
    await page.goto(desk.bootUrl);
    await checkSettled(page);
    await expect.poll(() => page.evaluate(() => document.querySelector('.brand img').naturalWidth)).toBeGreaterThan(0);
    // The first check shows nothing, so the page still looks as it does while checking.
    await page.screenshot({ path: screenshotPath(testInfo, 'boot-checking.png'), animations: 'disabled' });
    await page.clock.runFor(650);
    await expect(retry(page)).toBeVisible();
    await checkSettled(page);
    await page.screenshot({ path: screenshotPath(testInfo, 'boot-offline.png'), animations: 'disabled' });
  });
});

test.describe('at 200 % zoom in a 1280×720 window', () => {
  test.use({ viewport: { width: 640, height: 360 }, deviceScaleFactor: 2 });

  test('the offline page fits the width and every control can be reached', async ({ page, startDesk, unusedPort }, testInfo) => {
    const desk = await offlineDesk(startDesk, unusedPort, page.request);
    await pauseClock(page);
    await page.goto(desk.bootUrl);
    await checkSettled(page);
    await page.clock.runFor(650);
    await expect(retry(page)).toBeVisible();
    await checkSettled(page);

    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(640);
    for (const control of [retry(page), quit(page)]) {
      await control.scrollIntoViewIfNeeded();
      await expect(control).toBeInViewport({ ratio: 1 });
    }
    await page.screenshot({ path: testInfo.outputPath('boot-offline-200.png'), fullPage: true, animations: 'disabled' });
  });
});
