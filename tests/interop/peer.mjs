// A js-libp2p peer for the interop tests, on 127.0.0.1 only: TCP with Noise
// and Yamux, or QUIC v1 (@chainsafe/libp2p-quic); identify and ping; no
// discovery of any kind. It answers the sync protocol by echoing each
// stream's whole message back, and takes commands as JSON lines on stdin,
// answering each with one JSON line on stdout.
//
// Usage: node peer.mjs <ed25519-seed-hex> [tcp|quic]
import './polyfill.mjs'
import { createInterface } from 'node:readline'
import { noise } from '@chainsafe/libp2p-noise'
import { quic } from '@chainsafe/libp2p-quic'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const SYNC = '/quillbay/sync/1.0.0'
const STREAM_LIMITS = { maxInboundStreams: 512, maxOutboundStreams: 512 }

const seed = Uint8Array.from(Buffer.from(process.argv[2] ?? '', 'hex'))
if (seed.length !== 32) {
  console.error('need a 32-byte hex seed')
  process.exit(2)
}
const privateKey = await generateKeyPairFromSeed('Ed25519', seed)
const transport = process.argv[3] ?? 'tcp'
if (transport !== 'tcp' && transport !== 'quic') {
  console.error('transport must be tcp or quic')
  process.exit(2)
}

const node = await createLibp2p({
  privateKey,
  nodeInfo: { userAgent: 'js-interop-peer' },
  ...(transport === 'quic'
    ? { addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] }, transports: [quic()] }
    : {
        addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
        transports: [tcp()],
        connectionEncrypters: [noise()],
        streamMuxers: [yamux()]
      }),
  services: { identify: identify(), ping: ping() }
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
    const data = await readAll(stream)
    await writeAll(stream, data)
  } catch (err) {
    console.error('echo handler:', err)
    stream.abort(err)
  }
}, STREAM_LIMITS)

function equal (a, b) {
  if (a.length !== b.length) return false
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false
  return true
}

async function echoOnce (target, size) {
  const stream = await node.dialProtocol(target, SYNC, STREAM_LIMITS)
  const want = pattern(size)
  const [, got] = await Promise.all([writeAll(stream, want), readAll(stream)])
  if (!equal(got, want)) throw new Error(`echo of ${size} bytes came back as ${got.length} different bytes`)
}

function target (cmd) {
  return cmd.addr ? multiaddr(cmd.addr) : peerIdFromString(cmd.peer)
}

async function waitIdentified (peer) {
  for (let i = 0; i < 200; i++) {
    try {
      const p = await node.peerStore.get(peer)
      if (p.protocols.length > 0) return p
    } catch {}
    await new Promise(resolve => setTimeout(resolve, 25))
  }
  throw new Error('peer not identified')
}

async function run (cmd) {
  switch (cmd.cmd) {
    case 'dial': {
      const conn = await node.dial(multiaddr(cmd.addr))
      return { peer: conn.remotePeer.toString() }
    }
    case 'peerinfo': {
      const p = await waitIdentified(peerIdFromString(cmd.peer))
      const agent = p.metadata.get('AgentVersion')
      return { protocols: p.protocols, agent: agent ? new TextDecoder().decode(agent) : '' }
    }
    case 'ping':
      return { rtt: await node.services.ping.ping(target(cmd)) }
    case 'echo':
      for (const size of cmd.sizes) await echoOnce(target(cmd), size)
      return {}
    case 'concurrent': {
      const jobs = []
      for (let i = 0; i < cmd.count; i++) jobs.push(echoOnce(target(cmd), cmd.size + i))
      await Promise.all(jobs)
      return {}
    }
    case 'connected':
      return { connected: node.getConnections(peerIdFromString(cmd.peer)).length > 0 }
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
  let cmd
  try {
    cmd = JSON.parse(line)
    const result = await run(cmd)
    console.log(JSON.stringify({ ok: true, ...result }))
  } catch (err) {
    console.log(JSON.stringify({ ok: false, error: String(err?.message ?? err) }))
  }
}
await node.stop()
