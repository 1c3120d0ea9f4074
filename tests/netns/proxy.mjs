// Runs inside one network namespace and joins it to the test process: every
// connection accepted on the Unix socket given (a file path, so it is shared
// across namespaces) names a loopback port in its first line ("PORT\n"), and
// is then piped both ways to 127.0.0.1:PORT inside this namespace.
import { createServer, connect } from 'node:net';
import { rmSync } from 'node:fs';

const sockPath = process.argv[2];
if (!sockPath) {
  console.error('usage: proxy.mjs SOCKET_PATH');
  process.exit(2);
}
rmSync(sockPath, { force: true });

const server = createServer((client) => {
  let head = Buffer.alloc(0);
  const onData = (chunk) => {
    head = Buffer.concat([head, chunk]);
    const nl = head.indexOf(10);
    if (nl < 0) {
      if (head.length > 16) client.destroy();
      return;
    }
    client.off('data', onData);
    client.pause();
    const port = Number(head.subarray(0, nl).toString());
    const rest = head.subarray(nl + 1);
    if (!Number.isInteger(port) || port <= 0 || port > 65535) {
      client.destroy();
      return;
    }
    const upstream = connect({ host: '127.0.0.1', port }, () => {
      if (rest.length) upstream.write(rest);
      client.pipe(upstream);
      upstream.pipe(client);
      client.resume();
    });
    const close = () => {
      client.destroy();
      upstream.destroy();
    };
    upstream.on('error', close);
    upstream.on('close', close);
    client.on('error', close);
    client.on('close', close);
  };
  client.on('data', onData);
});
server.listen(sockPath, () => process.stdout.write('ready\n'));
// The harness ends this process; a closed stdin means the harness is gone.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
process.on('exit', () => rmSync(sockPath, { force: true }));
