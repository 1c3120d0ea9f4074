// js-libp2p nodes for the relay tests. "relay" mode is a circuit relay v2
// server (no limits on relayed connections, so a sync-sized message fits);
// "client" mode dials peers through a relay and answers the sync protocol on
// relayed connections by echoing each stream's message. Both speak TCP,
// Noise, Yamux and identify, run no discovery, and take commands as JSON
// lines on stdin, answering each with one JSON line on stdout.
//
// Usage: node relay_server.mjs relay|client <ed25519-seed-hex> [listen-multiaddr]
import './polyfill.mjs'
import { createInterface } from 'node:readline'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const SYNC = '/quillbay/sync/1.0.0'
const OPTS = { maxInboundStreams: 64, maxOutboundStreams: 64, runOnLimitedConnection: true }

const mode = process.argv[2]
const seed = Uint8Array.from(Buffer.from(process.argv[3] ?? '', 'hex'))
const listen = process.argv[4] ?? '/ip4/127.0.0.1/tcp/0'
if ((mode !== 'relay' && mode !== 'client') || seed.length !== 32) {
  console.error('usage: relay_server.mjs relay|client <32-byte hex seed> [listen]')
  process.exit(2)
}
const privateKey = await generateKeyPairFromSeed('Ed25519', seed)

const services = { identify: identify() }
if (mode === 'relay') {
  services.relay = circuitRelayServer({
    reservations: { maxReservations: 32, applyDefaultLimit: false }
  })
}
const node = await createLibp2p({
  privateKey,
  nodeInfo: { userAgent: `js-relay-${mode}` },
  addresses: { listen: mode === 'relay' ? [listen] : [] },
  transports: mode === 'relay' ? [tcp()] : [tcp(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services
})

function pattern (size) {
  const b = new Uint8Array(size)
  for (let i = 0; i < size; i++) b[i] = (i * 31 + size) & 0xff
  return b
}

async function readAll (stream) {
  const parts = []
  let n = 0
  for await (const chunk of stream) {
    const c = chunk.subarray()
    parts.push(c)
    n += c.length
  }
  const out = new Uint8Array(n)
  let o = 0
  for (const p of parts) { out.set(p, o); o += p.length }
  return out
}

async function writeAll (stream, data) {
  for (let o = 0; o < data.length; o += 65536) {
    if (!stream.send(data.subarray(o, Math.min(o + 65536, data.length)))) await stream.onDrain()
  }
  await stream.close()
}

await node.handle(SYNC, async (stream) => {
  try {
    await writeAll(stream, await readAll(stream))
  } catch (err) {
    stream.abort(err)
  }
}, OPTS)

function equal (a, b) {
  if (a.length !== b.length) return false
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false
  return true
}

async function run (cmd) {
  switch (cmd.cmd) {
    case 'echo': {
      // Through the relay address given: the connection is a limited one.
      for (const size of cmd.sizes) {
        const stream = await node.dialProtocol(multiaddr(cmd.addr), SYNC, OPTS)
        const want = pattern(size)
        const [, got] = await Promise.all([writeAll(stream, want), readAll(stream)])
        if (!equal(got, want)) throw new Error(`echo of ${size} bytes came back as ${got.length} different bytes`)
      }
      const conns = node.getConnections().map(c => ({ peer: c.remotePeer.toString(), addr: c.remoteAddr.toString(), limited: c.limits != null || c.remoteAddr.toString().includes('/p2p-circuit') }))
      return { conns }
    }
    case 'quit':
      await node.stop()
      process.exit(0)
      break
    default:
      throw new Error(`unknown command ${cmd.cmd}`)
  }
}

console.log(JSON.stringify({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) }))

const lines = createInterface({ input: process.stdin })
for await (const line of lines) {
  try {
    const result = await run(JSON.parse(line))
    console.log(JSON.stringify({ ok: true, ...result }))
  } catch (err) {
    console.log(JSON.stringify({ ok: false, error: String(err?.message ?? err) }))
  }
}
await node.stop()
