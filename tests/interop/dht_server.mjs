// A js-libp2p Kademlia DHT server for the interop tests: TCP on 127.0.0.1
// only, Noise, Yamux, identify and ping, and @libp2p/kad-dht in server mode on
// "/ipfs/kad/1.0.0" with no bootstrap peers and no other discovery. Loopback
// addresses pass through (the default mapper would drop them). It prints
// {"peer", "addrs"} as one JSON line, answers {"cmd":"providers","key":hex}
// (hex of a multihash) with the provider IDs it holds, and exits when stdin
// closes or on {"cmd":"quit"}.
//
// Usage: node dht_server.mjs <ed25519-seed-hex>
import './polyfill.mjs'
import { createInterface } from 'node:readline'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'
import { CID } from 'multiformats/cid'
import * as Digest from 'multiformats/hashes/digest'

const seed = Uint8Array.from(Buffer.from(process.argv[2] ?? '', 'hex'))
if (seed.length !== 32) {
  console.error('need a 32-byte hex seed')
  process.exit(2)
}
const privateKey = await generateKeyPairFromSeed('Ed25519', seed)

const node = await createLibp2p({
  privateKey,
  nodeInfo: { userAgent: 'js-dht-server' },
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({
      protocol: '/ipfs/kad/1.0.0',
      clientMode: false,
      peerInfoMapper: passthroughMapper
    })
  }
})

async function run (cmd) {
  switch (cmd.cmd) {
    case 'providers': {
      // Ask the local provider store only: no network query.
      const cid = CID.createV1(0x55, Digest.decode(Uint8Array.from(Buffer.from(cmd.key, 'hex'))))
      const ids = await node.services.dht.providers.getProviders(cid)
      return { providers: ids.map(id => id.toString()) }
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
