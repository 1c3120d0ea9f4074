// Pure helpers of the Sync and Team settings sections: relative times,
// the team's RFC 3339 times, and which devices count as nearby or connecting.
import { counted } from './format';
import type { PeerInfo } from '../types';

// How long a device paired from the page reads "connecting" while no
// connection is reported.
export const CONNECTING_MS = 30_000;

// "just now", "5 minutes ago", "1 hour ago", "3 days ago"; times in Unix
// seconds. A time in the future reads "just now".
export function relativeWords(then: number, now: number): string {
  const d = Math.max(0, Math.floor(now - then));
  if (d < 60) return 'just now';
  if (d < 3600) return `${counted(Math.floor(d / 60), 'minute')} ago`;
  if (d < 86400) return `${counted(Math.floor(d / 3600), 'hour')} ago`;
  return `${counted(Math.floor(d / 86400), 'day')} ago`;
}

// Unix seconds of the team's last-sync text; 0 for the zero time (year 1),
// an empty or an unreadable text, all of which mean "never".
export function teamTimeSeconds(text: string | null | undefined): number {
  if (!text) return 0;
  const ms = Date.parse(text);
  if (Number.isNaN(ms) || ms <= 0) return 0;
  return Math.floor(ms / 1000);
}

export function lastSyncWords(text: string | null | undefined, nowSeconds: number): string {
  const t = teamTimeSeconds(text);
  return t === 0 ? 'never' : relativeWords(t, nowSeconds);
}

export interface NearbyDevice {
  peerId: string;
  humanId: string;
}

// Discovered devices that are neither paired nor this device, in the order
// they were first reported.
export function nearbyDevices(
  discovered: ReadonlyMap<string, string>,
  peers: readonly PeerInfo[],
  selfId: string,
): NearbyDevice[] {
  const paired = new Set(peers.map((p) => p.id));
  const out: NearbyDevice[] = [];
  for (const [peerId, humanId] of discovered) {
    if (peerId !== selfId && !paired.has(peerId)) out.push({ peerId, humanId });
  }
  return out;
}

export type PeerState = 'connected' | 'connecting' | 'offline';

// `pairedAt` maps a peer paired from the page to the page time (ms) of that
// pairing.
export function peerState(peer: PeerInfo, pairedAt: ReadonlyMap<string, number>, nowMs: number): PeerState {
  if (peer.connected) return 'connected';
  const t = pairedAt.get(peer.id);
  return t !== undefined && nowMs - t < CONNECTING_MS ? 'connecting' : 'offline';
}

// The words beside a paired device.
export function peerStateWords(peer: PeerInfo, state: PeerState, nowSeconds: number): string {
  if (state === 'connected') return 'connected';
  if (state === 'connecting') return 'connecting...';
  return peer.lastSeen ? `last seen ${relativeWords(peer.lastSeen, nowSeconds)}` : 'never seen';
}
