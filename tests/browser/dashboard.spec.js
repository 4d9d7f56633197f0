// The dashboard page at / in Chromium, against the real client and the dev
// service. These tests share one desk (one client, one service) and each
// brings it into the state it needs through the local API first; the tests
// that need a desk of their own are in dashboard-desks.spec.js.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test: base, expect, Desk, DevService } = require('./harness/desk');
const { POLL_MS, call, craftPolls, gpuEnv, open, signInWithKey, signOut, stampPolls } = require('./harness/dashboard');

const test = base.extend({
  // One service and one desk for the tests of this file that can share them.
  shared: [
    // eslint-disable-next-line no-empty-pattern
    async ({}, use) => {
      const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnevo-dashboard-'));
      const service = await DevService.start(path.join(folder, 'service'));
      let desk;
      try {
        desk = await Desk.start(path.join(folder, 'desk'), {
          config: { api_url: service.url, desk_id: 'BAR-03' },
          env: gpuEnv(folder, ['NVIDIA GeForce RTX 4070 SUPER']),
        });
        await use({ service, desk });
      } finally {
        if (desk) await desk.stop();
        await service.stop();
        fs.rmSync(folder, { recursive: true, force: true });
      }
    },
    { scope: 'worker' },
  ],
});

// Records every ceiling that the power slider's label shows, from the page's
// first render on.
async function recordCeilings(page) {
  await page.addInitScript(() => {
    window.shownCeilings = [];
    document.addEventListener('DOMContentLoaded', () => {
      const label = document.getElementById('ceiling-label');
      new MutationObserver(() => {
        const ceiling = label.textContent.match(/(\d+) W( cap)?$/);
        if (ceiling) window.shownCeilings.push(Number(ceiling[1]));
      }).observe(label, { childList: true, characterData: true, subtree: true });
    });
  });
}

function shownCeilings(page) {
  return page.evaluate(() => window.shownCeilings);
}

// The slider went only forward and stopped at `last`.
function expectNeverBack(shown, last) {
  expect(shown, shown.join(' → ')).toEqual([...shown].sort((a, b) => a - b));
  expect(shown.at(-1)).toBe(last);
}

test.describe('signed out', () => {
  test('shows the sign-in view only and refills an empty Cafe ID or Desk ID at every render, keeping a typed one', async ({
    page,
    shared: { desk },
  }) => {
    await signOut(page.request, desk);
    const polls = await stampPolls(page, (state, n) => {
      state.config.cafe_id = n === 3 ? '' : `cafe-poll-${n}`;
      state.config.desk_id = n === 3 ? '' : `DESK-POLL-${n}`;
    });
    await open(page, desk);
    await polls.rendered(page, 1);

    await expect(page.locator('#signin-view')).toBeVisible();
    await expect(page.locator('#signin-title')).toHaveText('Connect this PC to tarnevo.studio');
    await expect(page.locator('#status-text')).toHaveText('Online · tarnevo.studio · 9001 ms');
    for (const hidden of ['#dashboard-view', '#desk-badge', '#toggle-btn', '#gear-btn', '#offline-banner']) {
      await expect(page.locator(hidden)).toBeHidden();
    }
    await expect(page.locator('#dashboard-view :visible, #drawer :visible')).toHaveCount(0);
    await expect(page.locator('#tab-key')).toHaveText('API Key (tarnevo_sk...)');
    await expect(page.locator('#email-email')).toHaveAttribute('placeholder', 'you@example.com');
    for (const form of ['email', 'key']) {
      await expect(page.locator(`#${form}-cafe`)).toHaveValue('cafe-poll-1');
      await expect(page.locator(`#${form}-desk`)).toHaveValue('DESK-POLL-1');
    }

    // The e-mail form's fields emptied, the key form's typed over.
    await page.locator('#email-cafe').fill('');
    await page.locator('#email-desk').fill('');
    await page.locator('#tab-key').click();
    await expect(page.locator('#key-key')).toHaveAttribute('placeholder', 'tarnevo_sk...');
    await page.locator('#key-cafe').fill('my-own-cafe');
    await page.locator('#key-desk').fill('MY-OWN-DESK');
    await polls.next(page);
    await expect(page.locator('#email-cafe')).toHaveValue('cafe-poll-2');
    await expect(page.locator('#email-desk')).toHaveValue('DESK-POLL-2');
    await expect(page.locator('#key-cafe')).toHaveValue('my-own-cafe');
    await expect(page.locator('#key-desk')).toHaveValue('MY-OWN-DESK');

    // A desk without ids: the fields get the defaults.
    await page.locator('#key-cafe').fill('');
    await page.locator('#key-desk').fill('');
    await polls.next(page);
    await expect(page.locator('#key-cafe')).toHaveValue('my-cafe');
    await expect(page.locator('#key-desk')).toHaveValue('DESK-01');
    await expect(page.locator('#email-cafe')).toHaveValue('cafe-poll-2');
    await expect(page.locator('#email-desk')).toHaveValue('DESK-POLL-2');
  });

  test('each time the sign-in view appears, both forms take the ids the desk holds then', async ({
    page,
    shared: { desk, service },
  }) => {
    await signOut(page.request, desk);
    await call(page.request, desk, 'POST', '/local/settings', { cafe_id: 'first-cafe', desk_id: 'DESK-A' });
    await open(page, desk);
    const ids = async (cafe, deskId) => {
      for (const form of ['email', 'key']) {
        await expect(page.locator(`#${form}-cafe`)).toHaveValue(cafe);
        await expect(page.locator(`#${form}-desk`)).toHaveValue(deskId);
      }
    };
    await ids('first-cafe', 'DESK-A');

    // Signed in elsewhere in another café, then out again.
    await call(page.request, desk, 'POST', '/local/login/key', {
      api_url: service.url,
      api_key: 'tarnevo_sk_browser_tests',
      cafe_id: 'second-cafe',
      desk_id: 'DESK-B',
    });
    await page.clock.runFor(POLL_MS);
    await expect(page.locator('#dashboard-view')).toBeVisible();
    await signOut(page.request, desk);
    await page.clock.runFor(POLL_MS);
    await expect(page.locator('#signin-view')).toBeVisible();
    await ids('second-cafe', 'DESK-B');

    // The owner who types only the key keeps the desk where it is now.
    await page.locator('#tab-key').click();
    await page.locator('#key-key').fill('tarnevo_sk_browser_tests');
    const sent = page.waitForRequest('**/local/login/key');
    await page.getByRole('button', { name: 'Verify Key & Connect' }).click();
    expect((await sent).postDataJSON()).toMatchObject({ cafe_id: 'second-cafe', desk_id: 'DESK-B' });
    await expect(page.locator('#desk-badge')).toHaveText('second-cafe · DESK-B');
  });

  test("API-key sign-in goes to the desk's own service: a wrong key is refused, a good key opens the dashboard", async ({
    page,
    shared: { desk, service },
  }) => {
    await signOut(page.request, desk);
    await open(page, desk);
    await page.locator('#tab-key').click();
    await expect(page.locator('label[for="key-key"]')).toHaveText('API Key (tarnevo.studio/studio → API keys)');
    await page.locator('#key-key').fill('not-a-key');
    await page.locator('#key-cafe').fill('corner-cafe');
    await page.locator('#key-desk').fill('BAR-03');

    const wrong = page.waitForRequest('**/local/login/key');
    await page.getByRole('button', { name: 'Verify Key & Connect' }).click();
    expect((await wrong).postDataJSON()).toEqual({
      api_url: service.url,
      api_key: 'not-a-key',
      cafe_id: 'corner-cafe',
      desk_id: 'BAR-03',
    });
    await expect(page.locator('#key-msg')).toHaveText('API key rejected by server (HTTP 401)');
    await expect(page.locator('#signin-view')).toBeVisible();

    await page.locator('#key-key').fill('tarnevo_sk_browser_tests');
    const good = page.waitForRequest('**/local/login/key');
    await page.getByRole('button', { name: 'Verify Key & Connect' }).click();
    expect((await good).postDataJSON().api_url).toBe(service.url);
    await expect(page.locator('#dashboard-view')).toBeVisible();
    await expect(page.locator('#signin-view')).toBeHidden();
    await expect(page.locator('#desk-badge')).toHaveText('corner-cafe · BAR-03');
    await expect(page.locator('#toggle-btn')).toHaveText('Pause Engine');
    const state = await desk.state(page.request);
    expect(state.config.api_url).toBe(service.url);
    expect(state.config.auth_mode).toBe('api_key');
  });

  test('e-mail sign-in with the dev account, then sign-out from the drawer', async ({
    page,
    shared: { desk, service },
  }) => {
    await signOut(page.request, desk);
    const { config } = await desk.state(page.request);
    await open(page, desk);
    await page.locator('#email-email').fill('dev@tarnevo.test');
    await page.locator('#email-password').fill('not-the-password');

    // Held until the pending text has been seen.
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await page.route('**/local/login/email', async (route) => {
      await held;
      await route.continue();
    });
    const wrong = page.waitForRequest('**/local/login/email');
    await page.getByRole('button', { name: 'Sign in & Connect' }).click();
    await expect(page.locator('#email-msg')).toHaveText('Signing in to tarnevo.studio…');
    release();
    expect((await wrong).postDataJSON()).toEqual({
      api_url: service.url,
      email: 'dev@tarnevo.test',
      password: 'not-the-password',
      cafe_id: config.cafe_id,
      desk_id: 'BAR-03',
    });
    await expect(page.locator('#email-msg')).toHaveText('HTTP 401: invalid e-mail or password');

    await page.locator('#email-password').fill('tarnevo-dev');
    await page.getByRole('button', { name: 'Sign in & Connect' }).click();
    await expect(page.locator('#dashboard-view')).toBeVisible();
    const state = await desk.state(page.request);
    expect(state.config.auth_mode).toBe('session');
    // The café's status, fetched during sign-in, names the account's owner.
    await expect(page.locator('#account-line')).toHaveText(`${state.config.email} · 70% cafe revenue share`);
    expect(state.config.api_url).toBe(service.url);

    await page.getByRole('button', { name: 'Settings' }).click();
    const signout = page.waitForRequest('**/local/signout');
    await page.getByRole('button', { name: 'Sign out' }).click();
    await signout;
    await expect(page.locator('#drawer')).toBeHidden();
    await expect(page.locator('#signin-view')).toBeVisible();
    await expect(page.locator('#dashboard-view')).toBeHidden();
  });
});

test.describe('signed in', () => {
  test.beforeEach(async ({ page, shared: { desk, service } }) => {
    await signInWithKey(page.request, desk, service);
  });

  test('Pause and Resume send the opposite of the engine state and show the new one', async ({
    page,
    shared: { desk },
  }) => {
    await open(page, desk);
    const toggle = page.locator('#toggle-btn');
    await expect(toggle).toHaveText('Pause Engine');
    await expect(toggle).toHaveClass(/btn-primary/);

    const pause = page.waitForRequest('**/local/toggle');
    await toggle.click();
    expect((await pause).postDataJSON()).toEqual({ enabled: false });
    await expect(toggle).toHaveText('Resume Engine');
    await expect(toggle).not.toHaveClass(/btn-primary/);
    await expect(page.locator('#status-text')).toHaveText('Paused · tarnevo.studio');
    await expect(page.locator('#kpi-player')).toHaveText('Paused');
    await expect(page.locator('#kpi-player-sub')).toHaveText('Engine paused by owner');

    const resume = page.waitForRequest('**/local/toggle');
    await toggle.click();
    expect((await resume).postDataJSON()).toEqual({ enabled: true });
    await expect(toggle).toHaveText('Pause Engine');
    expect((await desk.state(page.request)).engine_enabled).toBe(true);
  });

  test('the settings drawer keeps what is typed across polls, saves it and then shows what the desk stored', async ({
    page,
    shared: { desk },
  }) => {
    // Out of range through the API: the desk keeps 3600, which is not one of the choices.
    await call(page.request, desk, 'POST', '/local/settings', {
      idle_threshold_secs: 100000,
      ceiling_w: 350,
      blender_path: '',
    });
    const drawer = page.locator('#drawer');
    const polls = await stampPolls(page, (state, n) => {
      state.config.cafe_id = `polled-${n}`;
    });
    await open(page, desk);
    await polls.rendered(page, 1);

    await page.getByRole('button', { name: 'Settings' }).click();
    await expect(drawer).toBeVisible();
    await expect(drawer.getByLabel('Cafe ID')).toHaveValue('polled-1');
    await expect(drawer.getByLabel('Idle Threshold')).toHaveValue('3600');
    await expect(page.locator('#set-idle option:checked')).toHaveText('60 minutes');

    await drawer.getByLabel('Cafe ID').fill('Corner Café #2');
    await drawer.getByLabel('Blender Executable Path').fill('  /opt/blender/blender  ');
    await drawer.getByLabel('Power Ceiling (W)').fill('60000');
    await drawer.getByLabel('Dedicated mode (24/7 render without idle wait)').check();
    await polls.next(page);
    await polls.next(page);
    await expect(page.locator('#desk-badge')).toHaveText('polled-3 · BAR-03');
    await expect(drawer.getByLabel('Cafe ID')).toHaveValue('Corner Café #2');
    await expect(drawer.getByLabel('Power Ceiling (W)')).toHaveValue('60000');

    const save = page.waitForRequest('**/local/settings');
    await page.getByRole('button', { name: 'Save Settings' }).click();
    expect((await save).postDataJSON()).toEqual({
      cafe_id: 'Corner Café #2',
      desk_id: 'BAR-03',
      blender_path: '  /opt/blender/blender  ',
      idle_threshold_secs: 3600,
      dedicated_mode: true,
      ceiling_w: 60000,
      idle_fallback_enabled: true,
      autostart: false,
    });
    await expect(page.locator('#settings-msg')).toHaveText('Settings saved.');
    await expect(drawer.getByLabel('Cafe ID')).toHaveValue('CornerCaf2');
    await expect(drawer.getByLabel('Blender Executable Path')).toHaveValue('/opt/blender/blender');
    await expect(drawer.getByLabel('Power Ceiling (W)')).toHaveValue('50000');
    await expect(drawer.getByLabel('Idle Threshold')).toHaveValue('3600');
    await page.clock.runFor(500);
    await expect(drawer).toBeHidden();
    await expect(page.locator('#settings-msg')).toHaveText('');

    // The other end of the range, and the two other ways to close the drawer.
    await page.getByRole('button', { name: 'Settings' }).click();
    await drawer.getByLabel('Power Ceiling (W)').fill('50');
    await drawer.getByLabel('Dedicated mode (24/7 render without idle wait)').uncheck();
    await page.getByRole('button', { name: 'Save Settings' }).click();
    await expect(drawer.getByLabel('Power Ceiling (W)')).toHaveValue('100');
    await page.getByRole('button', { name: 'Close' }).click();
    await expect(drawer).toBeHidden();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.mouse.click(20, 400);
    await expect(drawer).toBeHidden();

    const state = await desk.state(page.request);
    expect(state.config).toMatchObject({
      cafe_id: 'CornerCaf2',
      blender_path: '/opt/blender/blender',
      idle_threshold_secs: 3600,
      ceiling_w: 100,
      dedicated_mode: false,
    });
  });

  test('the settings drawer shows what the desk holds each time it opens, so saving one choice keeps what others changed', async ({
    page,
    shared: { desk },
  }) => {
    await call(page.request, desk, 'POST', '/local/settings', { ceiling_w: 350, idle_threshold_secs: 180 });
    await open(page, desk);
    const drawer = page.locator('#drawer');
    await page.getByRole('button', { name: 'Settings' }).click();
    await expect(drawer.getByLabel('Cafe ID')).toHaveValue('corner-cafe');
    await expect(drawer.getByLabel('Power Ceiling (W)')).toHaveValue('350');
    await page.getByRole('button', { name: 'Close' }).click();

    // Another caller moves the desk and lowers its ceiling; a poll shows it.
    await call(page.request, desk, 'POST', '/local/settings', { cafe_id: 'other-cafe', ceiling_w: 200 });
    await page.clock.runFor(POLL_MS);
    await expect(page.locator('#desk-badge')).toHaveText('other-cafe · BAR-03');

    await page.getByRole('button', { name: 'Settings' }).click();
    await expect(drawer.getByLabel('Cafe ID')).toHaveValue('other-cafe');
    await expect(drawer.getByLabel('Power Ceiling (W)')).toHaveValue('200');
    await drawer.getByLabel('Idle Threshold').selectOption('300');
    const save = page.waitForRequest('**/local/settings');
    await page.getByRole('button', { name: 'Save Settings' }).click();
    expect((await save).postDataJSON()).toMatchObject({
      cafe_id: 'other-cafe',
      desk_id: 'BAR-03',
      ceiling_w: 200,
      idle_threshold_secs: 300,
    });
    await expect(page.locator('#settings-msg')).toHaveText('Settings saved.');
    expect((await desk.state(page.request)).config).toMatchObject({
      cafe_id: 'other-cafe',
      ceiling_w: 200,
      idle_threshold_secs: 300,
    });
  });

  test('the settings drawer opened while a slider change is under way shows the ceiling after that change', async ({
    page,
    shared: { desk },
  }) => {
    await call(page.request, desk, 'POST', '/local/settings', { ceiling_w: 300 });
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route('**/local/settings', async (route) => {
      await held;
      await route.continue();
    });
    await open(page, desk);
    const slider = page.locator('#ceiling-slider');
    await expect(slider).toHaveValue('300');
    const sent = page.waitForRequest('**/local/settings');
    await slider.focus();
    await page.keyboard.press('ArrowRight');
    await sent;
    await page.getByRole('button', { name: 'Settings' }).click();
    release();
    const drawer = page.locator('#drawer');
    await expect(drawer).toBeVisible();
    await expect(drawer.getByLabel('Power Ceiling (W)')).toHaveValue('310');
    const save = page.waitForRequest('**/local/settings');
    await page.getByRole('button', { name: 'Save Settings' }).click();
    expect((await save).postDataJSON()).toMatchObject({ ceiling_w: 310 });
    await expect(page.locator('#settings-msg')).toHaveText('Settings saved.');
    expect((await desk.state(page.request)).config.ceiling_w).toBe(310);
  });

  test('releasing the power slider sends the ceiling and the drawer follows', async ({ page, shared: { desk } }) => {
    await call(page.request, desk, 'POST', '/local/settings', { ceiling_w: 350 });
    await open(page, desk);
    const slider = page.locator('#ceiling-slider');
    const label = page.locator('#ceiling-label');
    await expect(slider).toHaveValue('350');
    // The stand-in GPU reports 61.5 W.
    await expect(label).toHaveText('62 / 350 W');

    const box = await slider.boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width * 0.45, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.8, y, { steps: 4 });
    const dragged = await slider.inputValue();
    expect(Number(dragged)).toBeGreaterThan(350);
    await expect(label).toHaveText(`${dragged} W cap`);

    const sent = page.waitForRequest('**/local/settings');
    await page.mouse.up();
    expect((await sent).postDataJSON()).toEqual({ ceiling_w: Number(dragged) });
    await expect(label).toHaveText(`62 / ${dragged} W`);
    await expect(page.locator('#set-ceiling')).toHaveValue(dragged);
    expect((await desk.state(page.request)).config.ceiling_w).toBe(Number(dragged));
  });

  test('a drag of the power slider released where it began leaves the slider following the desk', async ({
    page,
    shared: { desk },
  }) => {
    await call(page.request, desk, 'POST', '/local/settings', { ceiling_w: 350 });
    await open(page, desk);
    const slider = page.locator('#ceiling-slider');
    const label = page.locator('#ceiling-label');
    await expect(slider).toHaveValue('350');
    const sent = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/local/settings') sent.push(request.postData());
    });

    // Pressed on the track the thumb jumps there; then it is dragged back,
    // feeling for the place of 350 (the value only grows to the right).
    const box = await slider.boundingBox();
    const y = box.y + box.height / 2;
    let [left, right] = [box.x, box.x + box.width * 0.8];
    await page.mouse.move(right, y);
    await page.mouse.down();
    await expect(label).toHaveText(`${await slider.inputValue()} W cap`);
    for (let step = 0; step < 24 && (await slider.inputValue()) !== '350'; step += 1) {
      const x = (left + right) / 2;
      await page.mouse.move(x, y);
      if (Number(await slider.inputValue()) > 350) right = x;
      else left = x;
    }
    await expect(slider).toHaveValue('350');
    await page.mouse.up();

    // The desk's ceiling changes elsewhere; the next poll shows it.
    await call(page.request, desk, 'POST', '/local/settings', { ceiling_w: 420 });
    const polled = page.waitForResponse('**/local/state');
    await page.clock.runFor(POLL_MS);
    await polled;
    await expect(slider).toHaveValue('420');
    await expect(label).toHaveText('62 / 420 W');
    expect(sent).toEqual([]);
  });

  test('fast key presses on the power slider only ever move it forward, when the first answer comes last', async ({
    page,
    shared: { desk },
  }) => {
    await call(page.request, desk, 'POST', '/local/settings', { ceiling_w: 200 });
    // The first change's answer is held until every later one sent has been answered.
    let sent = 0;
    let answered = 0;
    let releaseFirst;
    const firstHeld = new Promise((resolve) => (releaseFirst = resolve));
    await page.route('**/local/settings', async (route) => {
      sent += 1;
      const first = sent === 1;
      const response = await route.fetch();
      if (first) await firstHeld;
      await route.fulfill({ response });
      answered += 1;
    });
    await recordCeilings(page);
    await open(page, desk);
    const slider = page.locator('#ceiling-slider');
    await expect(slider).toHaveValue('200');

    await slider.focus();
    for (let press = 0; press < 30; press += 1) await page.keyboard.press('ArrowRight');
    await expect(slider).toHaveValue('500');
    await expect.poll(() => answered).toBe(sent - 1);
    releaseFirst();
    await expect(page.locator('#ceiling-label')).toHaveText('62 / 500 W');
    await expect.poll(() => answered).toBe(sent);
    await expect(page.locator('#ceiling-label')).toHaveText('62 / 500 W');
    await expect(slider).toHaveValue('500');
    expect((await desk.state(page.request)).config.ceiling_w).toBe(500);
    expectNeverBack(await shownCeilings(page), 500);
  });

  test('a poll asked before a change of the ceiling and answered after it does not put the old ceiling back', async ({
    page,
    shared: { desk },
  }) => {
    await call(page.request, desk, 'POST', '/local/settings', { ceiling_w: 300 });
    let releasePoll;
    const pollHeld = new Promise((resolve) => (releasePoll = resolve));
    let asked;
    const pollAsked = new Promise((resolve) => (asked = resolve));
    // The second poll's answer, as the client gave it, waits until released.
    const polls = await stampPolls(page, (state, n) => {
      if (n !== 2) return undefined;
      asked();
      return pollHeld;
    });
    await recordCeilings(page);
    await open(page, desk);
    await polls.rendered(page, 1);
    const slider = page.locator('#ceiling-slider');
    await expect(slider).toHaveValue('300');

    await page.clock.runFor(POLL_MS);
    await pollAsked;
    const changed = page.waitForResponse('**/local/settings');
    await slider.focus();
    await page.keyboard.press('ArrowRight');
    await changed;
    await expect(page.locator('#ceiling-label')).toHaveText('62 / 310 W');
    releasePoll();
    await polls.renderedFrom(page, 3);
    await expect(page.locator('#ceiling-label')).toHaveText('62 / 310 W');
    expectNeverBack(await shownCeilings(page), 310);
  });

  test('signing in again after a sign-out from the drawer keeps the desk in its café', async ({
    page,
    shared: { desk },
  }) => {
    await open(page, desk);
    await expect(page.locator('#desk-badge')).toHaveText('corner-cafe · BAR-03');
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Sign out' }).click();
    await expect(page.locator('#signin-view')).toBeVisible();
    await expect(page.locator('#email-cafe')).toHaveValue('corner-cafe');
    await page.locator('#tab-key').click();
    await expect(page.locator('#key-cafe')).toHaveValue('corner-cafe');
    await expect(page.locator('#key-desk')).toHaveValue('BAR-03');

    await page.locator('#key-key').fill('tarnevo_sk_browser_tests');
    const sent = page.waitForRequest('**/local/login/key');
    await page.getByRole('button', { name: 'Verify Key & Connect' }).click();
    expect((await sent).postDataJSON()).toMatchObject({ cafe_id: 'corner-cafe', desk_id: 'BAR-03' });
    await expect(page.locator('#desk-badge')).toHaveText('corner-cafe · BAR-03');
    expect((await desk.state(page.request)).config.cafe_id).toBe('corner-cafe');
  });

  test('a paused engine names the owner only when the owner paused it, else why it stands still', async ({
    page,
    shared: { desk },
  }) => {
    let crafted = {};
    await craftPolls(page, () => ({ desk_state: 'paused', ...crafted }));
    await open(page, desk);
    // Each as the engine leaves the state when it stands still.
    const cases = [
      { state: { engine_enabled: false, ws_state: 'paused', ws_error: null }, reason: 'Engine paused by owner' },
      {
        state: {
          engine_enabled: true,
          internet_online: false,
          ws_state: 'error',
          ws_error: 'Waiting for internet connection…',
        },
        reason: 'Waiting for internet connection…',
      },
      {
        state: {
          engine_enabled: true,
          internet_online: true,
          ws_state: 'error',
          ws_error: 'Connection failed: connect to 127.0.0.1:9 failed: Connection refused',
        },
        reason: 'Master connection failed',
      },
      {
        state: { engine_enabled: true, internet_online: true, ws_state: 'connecting', ws_error: null },
        reason: 'Connecting to tarnevo.studio…',
      },
      // Resumed by the owner, before the engine has started to connect again.
      {
        state: { engine_enabled: true, internet_online: true, ws_state: 'paused', ws_error: null },
        reason: 'Connecting to tarnevo.studio…',
      },
    ];
    for (const c of cases) {
      crafted = c.state;
      await page.clock.runFor(POLL_MS);
      const where = JSON.stringify(c.state);
      await expect(page.locator('#kpi-player'), where).toHaveText('Paused');
      await expect(page.locator('#kpi-player-sub'), where).toHaveText(c.reason);
    }
  });

  test('the proof button reads "Measuring 20×…" while the proof runs, then the proof strip shows it', async ({
    page,
    shared: { desk },
  }) => {
    await open(page, desk);
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await page.route('**/local/proof', async (route) => {
      await held;
      await route.continue();
    });
    const button = page.locator('#proof-btn');
    await button.click();
    await expect(button).toHaveText('Measuring 20×…');
    await expect(button).toBeDisabled();
    release();
    const strip = page.locator('#proof-strip');
    await expect(strip).toBeVisible({ timeout: 30_000 });
    const ms = '[\\d.]+ ms';
    await expect(strip).toHaveText(
      new RegExp(`^Verified \\(20 runs\\): min ${ms} · p50 ${ms} · p99 ${ms} · max ${ms} · SLA (PASS <= 50 ms|FAIL)$`),
    );
    await expect(button).toHaveText('Run Eviction Proof');
    await expect(button).toBeEnabled();
    await expect(page.locator('#kpi-sla')).toHaveText(/^\d+\.\d ms$/);
    await expect(page.locator('#kpi-sla-sub')).toHaveText(/^p99 JobObject · \d+ residuals$/);
    await expect(page.locator('#log li', { hasText: 'Eviction proof (20 runs)' })).toHaveCount(1);
  });

  test('tiles_completed 16 marks all sixteen tiles done and 17 marks one', async ({ page, shared: { desk } }) => {
    let crafted = { tiles: 0, desk_state: 'free' };
    await page.route('**/local/state', async (route) => {
      const response = await route.fetch();
      const state = await response.json();
      state.tiles_completed = crafted.tiles;
      state.desk_state = crafted.desk_state;
      state.dedicated_mode = false;
      await route.fulfill({ response, json: state });
    });
    await open(page, desk);
    const cases = [
      { tiles: 0, desk_state: 'free', done: 0, active: 0 },
      { tiles: 16, desk_state: 'free', done: 16, active: 0 },
      { tiles: 17, desk_state: 'free', done: 1, active: 0 },
      { tiles: 17, desk_state: 'rendering', done: 1, active: 1 },
      { tiles: 32, desk_state: 'rendering', done: 16, active: 0 },
    ];
    for (const c of cases) {
      crafted = c;
      await page.clock.runFor(POLL_MS);
      await expect(page.locator('#tiles-pill')).toHaveText(`${c.tiles} tiles`);
      await expect(page.locator('#kpi-player')).toHaveText(c.desk_state === 'free' ? 'Idle 0m' : 'Rendering');
      await expect(page.locator('#tiles i.done'), `${c.tiles} tiles`).toHaveCount(c.done);
      await expect(page.locator('#tiles i.active'), `${c.tiles} tiles`).toHaveCount(c.active);
      if (c.active) await expect(page.locator('#tiles i').nth(c.done)).toHaveClass(/active/);
    }
  });

  test('declining the uninstall confirmation sends nothing', async ({ page, shared: { desk } }) => {
    await open(page, desk);
    const sent = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/local/uninstall') sent.push(request);
    });
    const asked = [];
    page.on('dialog', (dialog) => {
      asked.push(dialog.message());
      dialog.dismiss();
    });
    await page.getByRole('button', { name: 'Uninstall' }).click();
    expect(asked).toEqual([
      'Uninstall Tarnevo Cafe Client and remove all files, shortcuts, and Windows registry entries?',
    ]);
    // A poll after the click, as a barrier: anything the click sent went out before it.
    const polled = page.waitForResponse('**/local/state');
    await page.clock.runFor(POLL_MS);
    await polled;
    expect(sent).toEqual([]);
    expect(desk.running()).toBe(true);
  });
});

test('the status pill and the offline banner follow the first rule that matches', async ({
  page,
  shared: { desk },
}) => {
  let crafted = {};
  await craftPolls(page, () => crafted);
  await open(page, desk);
  const cases = [
    {
      state: {
        internet_online: false,
        internet_error: 'Server returned HTTP 503',
        signed_in: true,
        ws_state: 'connected',
      },
      pill: 'Offline · Internet Required',
      tone: 'bad',
      banner: 'Server returned HTTP 503',
    },
    {
      state: { internet_online: false, internet_error: null, signed_in: false },
      pill: 'Offline · Internet Required',
      tone: 'bad',
      banner: 'Cannot reach tarnevo.studio',
    },
    {
      state: { internet_online: true, internet_latency_ms: 41, signed_in: true, ws_state: 'connected' },
      pill: 'Connected · tarnevo.studio · 41 ms',
      tone: 'good',
    },
    {
      state: { internet_online: true, signed_in: true, ws_state: 'connecting' },
      pill: 'Connecting to tarnevo.studio…',
      tone: 'warn',
    },
    {
      state: { internet_online: true, signed_in: true, ws_state: 'paused' },
      pill: 'Paused · tarnevo.studio',
      tone: 'neutral',
    },
    {
      state: { internet_online: true, internet_latency_ms: null, signed_in: true, ws_state: 'error' },
      pill: 'Online · tarnevo.studio · 0 ms',
      tone: 'good',
    },
    {
      state: { internet_online: true, internet_latency_ms: 12, signed_in: false, ws_state: 'connected' },
      pill: 'Online · tarnevo.studio · 12 ms',
      tone: 'good',
    },
  ];
  for (const c of cases) {
    crafted = c.state;
    await page.clock.runFor(POLL_MS);
    const where = JSON.stringify(c.state);
    await expect(page.locator('#status-text'), where).toHaveText(c.pill);
    await expect(page.locator('#status-pill'), where).toHaveAttribute('data-tone', c.tone);
    if (c.banner) {
      await expect(page.locator('#offline-banner'), where).toBeVisible();
      await expect(page.locator('#offline-reason'), where).toHaveText(c.banner);
    } else {
      await expect(page.locator('#offline-banner'), where).toBeHidden();
    }
  }
});

test('two failed polls in a row make the pill say the client is not answering, until a poll is answered', async ({
  page,
  shared: { desk },
}) => {
  const polls = await stampPolls(page, (state) => {
    state.signed_in = true;
  });
  let failing = false;
  await page.route('**/local/state', (route) => (failing ? route.abort('connectionrefused') : route.fallback()));
  await open(page, desk);
  await polls.rendered(page, 1);
  const pill = page.locator('#status-pill');
  const text = page.locator('#status-text');
  // Lets one poll fail and waits until the page has counted it; the count
  // is a global of its script.
  const miss = async (inARow) => {
    await page.clock.runFor(POLL_MS);
    await expect.poll(() => page.evaluate('failedPolls')).toBe(inARow);
  };

  failing = true;
  await miss(1);
  await expect(text).toHaveText('Connected · tarnevo.studio · 9001 ms');
  await expect(pill).toHaveAttribute('data-tone', 'good');
  await miss(2);
  await expect(text).toHaveText('Client not answering');
  await expect(pill).toHaveAttribute('data-tone', 'bad');
  await miss(3);
  await expect(text).toHaveText('Client not answering');

  failing = false;
  await polls.next(page);
  await expect(pill).toHaveAttribute('data-tone', 'good');
  // The count starts again: one miss after a good poll changes nothing.
  failing = true;
  await miss(1);
  await expect(text).toHaveText('Connected · tarnevo.studio · 9002 ms');
});

test('the theme survives a reload', async ({ page, shared: { desk } }) => {
  await open(page, desk);
  const html = page.locator('html');
  await expect(html).toHaveAttribute('data-theme', 'dark');
  await expect(page.locator('#icon-sun')).toBeVisible();
  await expect(page.locator('#icon-moon')).toBeHidden();

  await page.getByRole('button', { name: 'Switch to light theme' }).click();
  await expect(html).toHaveAttribute('data-theme', 'light');
  await expect(page.locator('#icon-moon')).toBeVisible();
  await expect(page.locator('#icon-sun')).toBeHidden();
  expect(await page.evaluate(() => localStorage.getItem('tarnevo_cafe_theme'))).toBe('light');

  await page.reload();
  await expect(html).toHaveAttribute('data-theme', 'light');
  await expect(page.locator('#icon-moon')).toBeVisible();
  await page.getByRole('button', { name: 'Switch to dark theme' }).click();
  await expect(html).toHaveAttribute('data-theme', 'dark');
  expect(await page.evaluate(() => localStorage.getItem('tarnevo_cafe_theme'))).toBe('dark');
});

test('every field has a label, every button a name, and nothing spills sideways at 1280×720 or at 200 % zoom', async ({
  browser,
  shared: { desk, service },
}) => {
  // 200 % zoom of a 1280×720 window: half the CSS pixels, twice the device pixels.
  const windows = [];
  for (const size of [
    { width: 1280, height: 720, deviceScaleFactor: 1 },
    { width: 640, height: 360, deviceScaleFactor: 2 },
  ]) {
    const context = await browser.newContext({
      viewport: { width: size.width, height: size.height },
      deviceScaleFactor: size.deviceScaleFactor,
    });
    windows.push({ size, context, tab: await context.newPage() });
  }
  const views = [
    { name: 'signed out', signedIn: false, drawer: false },
    { name: 'signed in', signedIn: true, drawer: false },
    { name: 'drawer', signedIn: true, drawer: true },
  ];
  for (const view of views) {
    if (view.signedIn) await signInWithKey(windows[0].tab.request, desk, service);
    else await signOut(windows[0].tab.request, desk);
    for (const { size, tab } of windows) {
      await tab.goto(`${desk.origin}/?token=${desk.token}`);
      await expect(tab.locator(view.signedIn ? '#dashboard-view' : '#signin-view')).toBeVisible();
      if (view.drawer) await tab.getByRole('button', { name: 'Settings' }).click();
      const problems = await tab.evaluate(() => {
        const found = [];
        const page = document.scrollingElement;
        if (page.scrollWidth > page.clientWidth) found.push(`page scrolls sideways (${page.scrollWidth})`);
        for (const field of document.querySelectorAll('input, select, textarea')) {
          if (field.labels.length === 0) found.push(`no label for #${field.id}`);
        }
        for (const button of document.querySelectorAll('button')) {
          const name = (button.getAttribute('aria-label') || button.textContent).trim();
          if (!name) found.push(`nameless button #${button.id}`);
        }
        for (const control of document.querySelectorAll('button, a, input, select, label')) {
          const box = control.getBoundingClientRect();
          if (box.width === 0 || box.height === 0) continue; // not shown in this view
          const dialog = control.closest('dialog');
          const bounds = dialog ? dialog.getBoundingClientRect() : { left: 0, right: innerWidth };
          if (box.left < bounds.left - 0.5 || box.right > bounds.right + 0.5) {
            found.push(`${control.tagName} "${(control.textContent || control.id).trim()}" clipped`);
          }
        }
        return found;
      });
      expect(problems, `${view.name} at ${size.width}×${size.height}`).toEqual([]);
    }
  }
  for (const { context } of windows) await context.close();
});
