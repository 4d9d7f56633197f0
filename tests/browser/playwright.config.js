// The client's pages in Debian's Chromium (never a browser that Playwright
// downloads), against the real client and the dev service. Run it through
// `scripts/test` or `scripts/netns npx playwright test` from this folder:
// the client broadcasts on the LAN, so the harness refuses to start outside a
// private network namespace.
const path = require('node:path');
const { defineConfig } = require('@playwright/test');

const root = path.resolve(__dirname, '../..');

module.exports = defineConfig({
  testDir: '.',
  testMatch: '*.spec.js',
  forbidOnly: !!process.env.CI,
  globalSetup: require.resolve('./harness/private-network.js'),
  outputDir: path.join(root, 'build/browser-tests'),
  // Each test starts its own client and service; two at a time suit a
  // two-core machine, where Chromium is the heaviest of the three.
  workers: 2,
  timeout: 60_000,
  expect: { timeout: 15_000 },
  reporter: [['list']],
  use: {
    browserName: 'chromium',
    launchOptions: {
      executablePath: process.env.TARNEVO_CHROMIUM || '/usr/bin/chromium',
    },
    viewport: { width: 1280, height: 720 },
    trace: 'retain-on-failure',
  },
});
