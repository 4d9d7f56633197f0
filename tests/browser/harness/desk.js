// Fixtures for the browser tests: the dev service and real clients, each in
// folders of the test's own, all stopped and removed after the test.
//
//   service      the dev service (tools/dev-service) on a port of its choosing
//   startDesk    starts a client; resolves to a Desk once the client has
//                opened its boot page (a stand-in browser records the address)
//   desk         a client whose configured service is `service`
//   unusedPort   a loopback port that nobody answers
// and screenshotPath, where a test saves a picture for the documentation, and
// the Desk and DevService classes, for fixtures that outlive one test.
//
// While a page routes any request (page.route), Playwright aborts its
// requests for /favicon.ico, so such a page shows no icon.
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { test: base, expect } = require('@playwright/test');

const root = path.resolve(__dirname, '../../..');
const CLIENT = process.env.TARNEVO_CLIENT || path.join(root, 'build/linux/TarnevoCafe');
const DEV_SERVICE =
  process.env.TARNEVO_DEV_SERVICE || path.join(root, 'build/linux/tools/dev-service/tarnevo_dev_service');

// Generous upper bounds for a loaded two-core machine, never waits of their own.
const START_LIMIT_MS = 30_000;
const STOP_LIMIT_MS = 15_000;

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Resolves to what `read` returns once it returns something, polling; fails
// after `limitMs` or as soon as `gaveUp` says there is no point waiting.
async function waitFor(what, read, limitMs, gaveUp = () => null) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = read();
    if (value) return value;
    const reason = gaveUp();
    if (reason) throw new Error(`${what}: ${reason}`);
    if (Date.now() > deadline) throw new Error(`${what}: not within ${limitMs} ms`);
    await delay(50);
  }
}

function readIfThere(file) {
  try {
    return fs.readFileSync(file, 'utf8').trim() || null;
  } catch {
    return null;
  }
}

// A child whose output goes to `logFile`, with a promise of how it ended.
function startChild(program, args, env, logFile) {
  const out = fs.openSync(logFile, 'w');
  const child = spawn(program, args, { env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const ended = new Promise((resolve) => {
    child.on('error', (error) => resolve({ code: null, signal: null, error }));
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
  return { child, ended, running: () => child.exitCode === null && child.signalCode === null };
}

async function stopChild(started, signal) {
  if (!started.running()) return started.ended;
  started.child.kill(signal);
  const result = await Promise.race([started.ended, delay(STOP_LIMIT_MS).then(() => null)]);
  if (result) return result;
  started.child.kill('SIGKILL');
  return started.ended;
}

class DevService {
  static async start(folder) {
    fs.mkdirSync(folder, { recursive: true });
    const portFile = path.join(folder, 'port');
    const log = path.join(folder, 'service.log');
    const started = startChild(DEV_SERVICE, ['--port-file', portFile], process.env, log);
    const service = new DevService(started, log);
    let port;
    try {
      port = await waitFor('the dev service did not start', () => readIfThere(portFile), START_LIMIT_MS, () =>
        started.running() ? null : `it exited: ${readIfThere(log)}`,
      );
    } catch (error) {
      await stopChild(started, 'SIGKILL');
      throw error;
    }
    service.url = `http://127.0.0.1:${port}`;
    return service;
  }

  constructor(started, log) {
    this.started = started;
    this.log = log;
  }

  stop() {
    return stopChild(this.started, 'SIGTERM');
  }
}

// The configuration file a desk starts with: a whole ClientConfig, so that it
// is read as written (an invalid file would silently give the defaults).
function clientConfig(overrides) {
  return {
    api_url: 'https://tarnevo.studio',
    auth_token: '',
    auth_mode: '',
    email: '',
    cafe_id: 'my-cafe',
    desk_id: 'BROWSER-DESK',
    master_id: 'pc-b0e5e5e5',
    blender_path: '',
    idle_threshold_secs: 180,
    dedicated_mode: false,
    ceiling_w: 350,
    idle_fallback_enabled: true,
    benchmark: null,
    ...overrides,
  };
}

class Desk {
  // `config`: members of config.json over the defaults above; none leaves the
  // data folder empty, so the client makes its own defaults.
  static async start(folder, { config, env = {} } = {}) {
    const data = path.join(folder, 'data');
    const appData = path.join(data, 'TarnevoCafe');
    const bin = path.join(folder, 'bin');
    for (const dir of [appData, bin, path.join(folder, 'config'), path.join(folder, 'home')]) {
      fs.mkdirSync(dir, { recursive: true });
    }
    if (config) fs.writeFileSync(path.join(appData, 'config.json'), JSON.stringify(clientConfig(config), null, 2));

    // The client opens its window with the first browser it finds, this one
    // first; it only notes the address, and the test's page opens it instead.
    const opened = path.join(folder, 'boot-url');
    const browser = path.join(bin, 'stand-in-browser');
    fs.writeFileSync(
      browser,
      '#!/bin/sh\n' +
        'for a in "$@"; do\n' +
        `  case "$a" in --app=*) printf '%s\\n' "\${a#--app=}" > '${opened}.part' && mv '${opened}.part' '${opened}' ;; esac\n` +
        'done\n',
      { mode: 0o755 },
    );

    const log = path.join(folder, 'client.log');
    const started = startChild(
      CLIENT,
      [],
      {
        ...process.env,
        ...env,
        HOME: path.join(folder, 'home'),
        LOCALAPPDATA: data,
        XDG_CONFIG_HOME: path.join(folder, 'config'),
        XDG_DATA_HOME: path.join(folder, 'home'),
        // No display, so no idle time to measure: the same on every machine.
        DISPLAY: '',
        TARNEVO_TEST_BROWSER: browser,
      },
      log,
    );
    const desk = new Desk(started, log, appData);
    let address;
    try {
      address = await waitFor(
        'the client never opened its boot page',
        () => readIfThere(opened),
        START_LIMIT_MS,
        () => (started.running() ? null : `it exited: ${readIfThere(log)}`),
      );
    } catch (error) {
      await desk.kill();
      throw error;
    }
    const boot = new URL(address);
    desk.bootUrl = address;
    desk.origin = boot.origin;
    desk.token = boot.searchParams.get('token');
    return desk;
  }

  constructor(started, log, dataFolder) {
    this.started = started;
    this.log = log;
    this.dataFolder = dataFolder;
  }

  // The client's own answer to GET /local/state, through `request` (a
  // Playwright APIRequestContext).
  async state(request) {
    const reply = await request.get(`${this.origin}/local/state`, {
      headers: { 'x-tarnevo-local-token': this.token },
    });
    expect(reply.status()).toBe(200);
    return reply.json();
  }

  running() {
    return this.started.running();
  }

  // How the client ended; waits at most `limitMs`.
  async exit(limitMs = STOP_LIMIT_MS) {
    return Promise.race([
      this.started.ended,
      delay(limitMs).then(() => {
        throw new Error(`the client did not exit within ${limitMs} ms`);
      }),
    ]);
  }

  kill() {
    return stopChild(this.started, 'SIGKILL');
  }

  // A client that hangs: its port still takes connections, but nothing is
  // answered until `resume`.
  suspend() {
    this.started.child.kill('SIGSTOP');
  }

  resume() {
    this.started.child.kill('SIGCONT');
  }

  // Ctrl-C ends the client in order, as a user's would.
  stop() {
    return stopChild(this.started, 'SIGINT');
  }
}

function unusedPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Where a test saves a screenshot for the documentation: docs/screenshots
// when TARNEVO_UPDATE_SCREENSHOTS is set, else beside the test's own output,
// so that an ordinary run leaves the repository as it was.
function screenshotPath(testInfo, name) {
  if (process.env.TARNEVO_UPDATE_SCREENSHOTS) return path.join(root, 'docs/screenshots', name);
  return testInfo.outputPath(name);
}

function attachLogs(testInfo, logs) {
  if (testInfo.status === testInfo.expectedStatus) return Promise.resolve();
  return Promise.all(
    logs
      .filter(({ file }) => fs.existsSync(file))
      .map(({ name, file }) => testInfo.attach(name, { path: file, contentType: 'text/plain' })),
  );
}

const test = base.extend({
  // eslint-disable-next-line no-empty-pattern
  workFolder: async ({}, use) => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnevo-browser-'));
    await use(folder);
    fs.rmSync(folder, { recursive: true, force: true });
  },

  service: async ({ workFolder }, use, testInfo) => {
    const service = await DevService.start(path.join(workFolder, 'service'));
    try {
      await use(service);
    } finally {
      await service.stop();
      await attachLogs(testInfo, [{ name: 'dev service', file: service.log }]);
    }
  },

  startDesk: async ({ workFolder }, use, testInfo) => {
    const desks = [];
    try {
      await use(async (options) => {
        const folder = path.join(workFolder, `desk-${desks.length + 1}`);
        // Kept before it is known to have started, so that a failed start is
        // still stopped and its log attached.
        const starting = Desk.start(folder, options);
        desks.push({ folder, starting });
        return starting;
      });
    } finally {
      for (const { starting } of desks) {
        const desk = await starting.catch(() => null);
        if (desk) await desk.stop();
      }
      await attachLogs(
        testInfo,
        desks.map(({ folder }, i) => ({ name: `client ${i + 1}`, file: path.join(folder, 'client.log') })),
      );
    }
  },

  desk: async ({ service, startDesk }, use) => {
    await use(await startDesk({ config: { api_url: service.url } }));
  },

  // eslint-disable-next-line no-empty-pattern
  unusedPort: async ({}, use) => {
    await use(await unusedPort());
  },
});

module.exports = { test, expect, screenshotPath, Desk, DevService };
