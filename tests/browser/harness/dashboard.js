// What the dashboard's browser tests share: the stand-in programs a desk is
// given, the local API calls that bring a desk into the state a test needs,
// and the page opened on Playwright's clock.
//
// The page's timers run on that clock: a test lets the 1500 ms poll fire with
// clock.runFor and sees on the page that the poll was rendered, never by
// waiting a fixed time.
const fs = require('node:fs');
const path = require('node:path');
const { expect } = require('@playwright/test');

const root = path.resolve(__dirname, '../../..');
const STAND_IN_NVIDIA_SMI =
  process.env.TARNEVO_STAND_IN_NVIDIA_SMI || path.join(root, 'build/linux/tests/tarnevo_stand_in_nvidia_smi');
const STAND_IN_ENGINE =
  process.env.TARNEVO_STAND_IN_ENGINE || path.join(root, 'build/linux/tests/tarnevo_stand_in_engine');
const POLL_MS = 1500;
// How long the page waits for an answer of the client.
const REQUEST_LIMIT_MS = 5000;
const MARKUP = '<img src=x onerror=window.__pwned=1>';

// A folder with the stand-in nvidia-smi, and the environment that puts it
// first on the client's PATH and names its GPUs.
function gpuEnv(folder, gpus) {
  const bin = path.join(folder, 'gpu-bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.copyFileSync(STAND_IN_NVIDIA_SMI, path.join(bin, 'nvidia-smi'));
  fs.chmodSync(path.join(bin, 'nvidia-smi'), 0o755);
  return { PATH: `${bin}:${process.env.PATH}`, STAND_IN_NVIDIA_SMI_GPUS: gpus.join(';') };
}

// A local API call as the page makes it; fails the test on an error reply.
async function call(request, desk, method, route, body) {
  const reply = await request.fetch(`${desk.origin}${route}`, {
    method,
    headers: { 'x-tarnevo-local-token': desk.token, 'Content-Type': 'application/json' },
    data: body === undefined ? undefined : JSON.stringify(body),
  });
  expect(reply.ok(), `${method} ${route}: ${await reply.text()}`).toBeTruthy();
  return reply.json();
}

async function signOut(request, desk) {
  await call(request, desk, 'POST', '/local/signout', {});
}

async function signInWithKey(request, desk, service) {
  const reply = await call(request, desk, 'POST', '/local/login/key', {
    api_url: service.url,
    api_key: 'tarnevo_sk_browser_tests',
    cafe_id: 'corner-cafe',
    desk_id: 'BAR-03',
  });
  expect(reply.state.signed_in).toBe(true);
}

// Opens the dashboard with the page's timers on Playwright's clock, stopped:
// the page polls once at load and then only when the test lets time run.
// Resolves once that first poll is on the page, as the page asks for no
// other while one is under way.
async function open(page, desk) {
  const now = Date.now();
  await page.clock.install({ time: now });
  await page.clock.pauseAt(now + 1000);
  await page.goto(`${desk.origin}/?token=${desk.token}`);
  await expect(page.locator('#status-text')).not.toHaveText('Connecting…');
}

// Routes the page's polls through the test: each answer is the client's own
// state document, changed by `edit`, reporting a connected desk whose latency
// is the poll's number, so that the status pill tells which poll the page has
// rendered. An answer waits for the promise that `edit` returns, if any.
async function stampPolls(page, edit = () => {}) {
  let polls = 0;
  await page.route('**/local/state', async (route) => {
    const response = await route.fetch();
    const state = await response.json();
    polls += 1;
    state.internet_online = true;
    state.ws_state = 'connected';
    state.internet_latency_ms = 9000 + polls;
    await edit(state, polls);
    await route.fulfill({ response, json: state });
  });
  return {
    // Lets the poll timer fire once and waits until that poll is on the page.
    async next(page_) {
      const expected = polls + 1;
      await page_.clock.runFor(POLL_MS);
      await expect(page_.locator('#status-text')).toContainText(`${9000 + expected} ms`);
      return expected;
    },
    async rendered(page_, n) {
      await expect(page_.locator('#status-text')).toContainText(`${9000 + n} ms`);
    },
    // Lets the poll timer fire until a poll numbered `n` or later is on the
    // page; a tick that comes while a poll is under way starts none.
    async renderedFrom(page_, n) {
      await expect(async () => {
        await page_.clock.runFor(POLL_MS);
        const shown = (await page_.locator('#status-text').textContent()).match(/(\d+) ms$/);
        expect(shown && Number(shown[1]) - 9000).toBeGreaterThanOrEqual(n);
      }).toPass();
    },
  };
}

// Routes the page's polls through the test: each answer is the client's own
// state document with the members that `crafted` returns at that time laid
// over it.
async function craftPolls(page, crafted) {
  await page.route('**/local/state', async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, json: { ...(await response.json()), ...crafted() } });
  });
}

module.exports = {
  MARKUP,
  POLL_MS,
  REQUEST_LIMIT_MS,
  STAND_IN_ENGINE,
  call,
  craftPolls,
  gpuEnv,
  open,
  signInWithKey,
  signOut,
  stampPolls,
};
