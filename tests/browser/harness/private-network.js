// Refuses to run the browser tests in a network namespace that has more than
// loopback: the client advertises its cache by LAN broadcast, and a test must
// never reach a real network. /proc/net/dev lists the interfaces of this
// process's own namespace.
const fs = require('node:fs');

module.exports = async function privateNetwork() {
  const lines = fs.readFileSync('/proc/net/dev', 'utf8').split('\n').slice(2);
  const interfaces = lines.map((line) => line.split(':')[0].trim()).filter(Boolean);
  const others = interfaces.filter((name) => name !== 'lo');
  if (others.length > 0) {
    throw new Error(
      `the browser tests run only in a private network namespace (found ${others.join(', ')}); ` +
        'start them with scripts/netns, as scripts/test does',
    );
  }
};
