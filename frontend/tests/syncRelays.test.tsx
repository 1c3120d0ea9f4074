import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from '../src/bridge';
import { SyncRelays } from '../src/components/SyncRelays';
import { relayLines } from '../src/state/useSyncRelays';
import type { SyncRelays as Relays } from '../src/types';
import { FakeBackend } from './support/fakeBackend';

const R1 = '/ip4/10.0.0.1/tcp/4001/p2p/12D3KooWRelayOneRelayOneRelayOneRelayOneRelayOne1';
const R2 = '/ip4/10.0.0.2/udp/4001/quic-v1/p2p/12D3KooWRelayTwoRelayTwoRelayTwoRelayTwoRelayTwo2';

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

// A back end holding the setting; it refuses any address without /p2p.
function backend(init: Partial<Relays> = {}) {
  const st: Relays = { relays: [], learn: true, overridden: false, sandbox: false, ...init };
  const fake = new FakeBackend({
    GetSyncRelays: () => ({ ...st }),
    SaveSyncRelays: (relays: string[], learn: boolean) => {
      const bad = relays.find((r) => !r.includes('/p2p/'));
      if (bad) throw `relay address ${bad} must end in /p2p/<peer id>`;
      st.relays = relays;
      st.learn = learn;
    },
  });
  return { fake, st };
}

async function mount(fake: FakeBackend) {
  setBridge(fake);
  render(<SyncRelays />);
  await flush();
}

const tid = (id: string) => screen.getByTestId(id);
const input = () => tid('relays-input') as HTMLTextAreaElement;

afterEach(() => cleanup());

describe('relay setting', () => {
  it('reads lines, trimming and leaving out blank ones', () => {
    expect(relayLines(`  ${R1}  \n\n${R2}\n   \n`)).toEqual([R1, R2]);
    expect(relayLines('')).toEqual([]);
  });

  it('shows the stored relays and saves an edit with the switch', async () => {
    const { fake, st } = backend({ relays: [R1] });
    await mount(fake);
    expect(input().value).toBe(R1);
    expect((tid('relays-save') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(input(), { target: { value: `${R1}\n\n ${R2} ` } });
    fireEvent.click(tid('relays-learn'));
    fireEvent.click(tid('relays-save'));
    await flush();
    expect(fake.callsOf('SaveSyncRelays')).toEqual([[[R1, R2], false]]);
    expect(st).toMatchObject({ relays: [R1, R2], learn: false });
    expect(tid('relays-saved').textContent).toContain('next start of sync');
    expect(input().value).toBe(`${R1}\n${R2}`);
    expect(screen.queryByTestId('relays-error')).toBeNull();
  });

  it('shows a refusal inline, keeps the draft and stores nothing', async () => {
    const { fake, st } = backend({ relays: [R1] });
    await mount(fake);
    fireEvent.change(input(), { target: { value: `${R1}\n/ip4/10.0.0.9/tcp/1` } });
    fireEvent.click(tid('relays-save'));
    await flush();
    expect(tid('relays-error').textContent).toContain('/ip4/10.0.0.9/tcp/1 must end in /p2p/');
    expect(input().value).toBe(`${R1}\n/ip4/10.0.0.9/tcp/1`);
    expect(st.relays).toEqual([R1]);
    expect(screen.queryByTestId('relays-saved')).toBeNull();
    // Fixing the address clears the error on the next save.
    fireEvent.change(input(), { target: { value: R2 } });
    fireEvent.click(tid('relays-save'));
    await flush();
    expect(screen.queryByTestId('relays-error')).toBeNull();
    expect(st.relays).toEqual([R2]);
  });

  it('says when the environment overrides the list and when the sandbox keeps learning off', async () => {
    const { fake } = backend({ overridden: true, sandbox: true });
    await mount(fake);
    expect(tid('relays-overridden').textContent).toContain('QUILLBAY_RELAYS');
    expect(tid('sync-relays').textContent).toContain('Off in sandbox mode');
  });
});
