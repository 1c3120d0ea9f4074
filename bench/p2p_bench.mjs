// js-libp2p to js-libp2p anchor of bench/p2p_bench.cpp: one stream's
// throughput (256 MiB) and 1,000 stream opens over loopback, over TCP or,
// with the argument "quic", over QUIC v1 (@chainsafe/libp2p-quic).
import { fileURLToPath } from 'node:url'
const nm = fileURLToPath(new URL('../tests/interop/node_modules/', import.meta.url))
await import(fileURLToPath(new URL('../tests/interop/polyfill.mjs', import.meta.url)))
const { noise } = await import(nm + '@chainsafe/libp2p-noise/dist/src/index.js')
const { yamux } = await import(nm + '@chainsafe/libp2p-yamux/dist/src/index.js')
const { tcp } = await import(nm + '@libp2p/tcp/dist/src/index.js')
const { createLibp2p } = await import(nm + 'libp2p/dist/src/index.js')
// A package's ES entry point, from its package.json.
const entry = async (pkg) => {
  const { readFile } = await import('node:fs/promises')
  const j = JSON.parse(await readFile(nm + pkg + '/package.json', 'utf8'))
  const e = j.exports?.['.'] ?? j.exports
  const f = typeof e === 'string' ? e : (e?.import ?? e?.default ?? j.module ?? j.main)
  return import(nm + pkg + '/' + f.replace(/^\.\//, ''))
}
const overQuic = process.argv[2] === 'quic'
const mk = async () => overQuic
  ? createLibp2p({ addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] }, transports: [(await entry('@chainsafe/libp2p-quic')).quic()] })
  : createLibp2p({ addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] }, transports: [tcp()], connectionEncrypters: [noise()], streamMuxers: [yamux()] })
const a = await mk(); const b = await mk()
let got = 0; let done
await b.handle('/sink', async (s) => { for await (const c of s) { got += c.byteLength; if (got >= total) done() } }, { maxInboundStreams: 2000 })
await b.handle('/nop', async (s) => { await s.close() }, { maxInboundStreams: 2000 })
const total = 256 * 1024 * 1024
const fin = new Promise(r => { done = r })
const chunk = new Uint8Array(1 << 16).fill(7)
let t0 = Date.now()
const s = await a.dialProtocol(b.getMultiaddrs()[0], '/sink')
for (let i = 0; i < total; i += chunk.length) { if (!s.send(chunk)) await s.onDrain() }
await s.close(); await fin
let sec = (Date.now() - t0) / 1000
console.log(`js throughput: ${(256 / sec).toFixed(1)} MiB/s (256 MiB in ${sec.toFixed(2)}s)`)
t0 = Date.now()
for (let i = 0; i < 1000; i++) { const st = await a.dialProtocol(b.peerId, '/nop', { maxOutboundStreams: 2000 }); await st.close() }
sec = (Date.now() - t0) / 1000
console.log(`js 1000 streams: ${sec.toFixed(3)}s`)
await a.stop(); await b.stop(); process.exit(0)
