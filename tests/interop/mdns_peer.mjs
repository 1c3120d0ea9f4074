// A js-libp2p peer with @libp2p/mdns for the mDNS interop test: TCP on every
// interface, service tag "quillbay-sync", a query every second. Run it only
// inside a network namespace a test created: it sends multicast on every
// interface it sees.
//
// Prints one JSON line {"peer", "addrs"} when listening, then one line
// {"found", "addrs"} per peer that mDNS reports. Exits when stdin closes or
// after 90 seconds.
//
// Usage: node mdns_peer.mjs
import './polyfill.mjs'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { mdns } from '@libp2p/mdns'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'

const node = await createLibp2p({
  nodeInfo: { userAgent: 'js-mdns-interop-peer' },
  addresses: { listen: ['/ip4/0.0.0.0/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({ serviceTag: 'quillbay-sync', interval: 1000 })],
  services: { identify: identify() }
})

const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

node.addEventListener('peer:discovery', (evt) => {
  say({ found: evt.detail.id.toString(), addrs: evt.detail.multiaddrs.map(String) })
})

say({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

const stop = async () => {
  await node.stop()
  process.exit(0)
}
process.stdin.on('end', stop)
process.stdin.on('close', stop)
process.stdin.resume()
setTimeout(stop, 90_000).unref()
