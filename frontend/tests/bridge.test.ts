import { afterEach, describe, expect, it, vi } from 'vitest';
import { api, createBridge, setBridge, type BridgeHost, type NativeReceiver } from '../src/bridge';
import { FakeBackend } from './support/fakeBackend';

function webkitHost() {
  const posted: string[] = [];
  const host: BridgeHost = {
    window: { webkit: { messageHandlers: { quillbay: { postMessage: (m: string) => posted.push(m) } } } },
    fetch: vi.fn(),
    EventSource: vi.fn() as unknown as BridgeHost['EventSource'],
    search: '?token=unused',
  };
  return { host, posted, native: () => host.window.__quillbay as NativeReceiver };
}

describe('window transport', () => {
  it('posts JSON with id, method and positional args, and resolves with the answer', async () => {
    const { host, posted, native } = webkitHost();
    const b = createBridge(host);
    const p = b.call('AddToCollection', ['c1', '/h/a.md']);
    const msg = JSON.parse(posted[0]);
    expect(msg).toMatchObject({ method: 'AddToCollection', args: ['c1', '/h/a.md'] });
    native().resolve(msg.id, [{ id: 'x' }]);
    await expect(p).resolves.toEqual([{ id: 'x' }]);
    expect(host.fetch).not.toHaveBeenCalled();
  });

  it('matches answers to calls by id, whatever the order', async () => {
    const { host, posted, native } = webkitHost();
    const b = createBridge(host);
    const p1 = b.call('GetVersion', []);
    const p2 = b.call('GetDeviceID', []);
    const [m1, m2] = posted.map((s) => JSON.parse(s));
    expect(m1.id).not.toBe(m2.id);
    native().resolve(m2.id, 'device');
    native().resolve(m1.id, 'v1');
    await expect(p1).resolves.toBe('v1');
    await expect(p2).resolves.toBe('device');
  });

  it('rejects with exactly the error text, and an absent result is null', async () => {
    const { host, posted, native } = webkitHost();
    const b = createBridge(host);
    const bad = b.call('ReadSkillFile', ['/x']);
    const none = b.call('Hide', []);
    const [m1, m2] = posted.map((s) => JSON.parse(s));
    native().reject(m1.id, 'read file: open /x: no such file or directory');
    native().resolve(m2.id, undefined);
    await expect(bad).rejects.toBe('read file: open /x: no such file or directory');
    await expect(none).resolves.toBeNull();
  });

  it('delivers events to listeners until they are removed', () => {
    const { host, native } = webkitHost();
    const b = createBridge(host);
    const f1 = vi.fn();
    const f2 = vi.fn();
    b.on('file-changed', f1);
    b.on('file-changed', f2);
    native().emit('file-changed', { path: '/a', op: 'WRITE' });
    expect(f1).toHaveBeenCalledWith({ path: '/a', op: 'WRITE' });
    b.off('file-changed', f1);
    native().emit('file-changed', { path: '/b', op: 'WRITE' });
    expect(f1).toHaveBeenCalledTimes(1);
    expect(f2).toHaveBeenCalledTimes(2);
    b.off('file-changed');
    native().emit('file-changed', {});
    expect(f2).toHaveBeenCalledTimes(2);
  });

  it('keeps dispatching when one listener throws', () => {
    const { host, native } = webkitHost();
    const b = createBridge(host);
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const after = vi.fn();
    b.on('skills-changed', () => {
      throw new Error('boom');
    });
    b.on('skills-changed', after);
    native().emit('skills-changed', undefined);
    expect(after).toHaveBeenCalledWith(null);
    expect(err).toHaveBeenCalled();
  });
});

class FakeEventSource {
  static last: FakeEventSource | null = null;
  onmessage: ((ev: { data: string }) => void) | null = null;
  constructor(public url: string) {
    FakeEventSource.last = this;
  }
  close() {}
}

function jsonResponse(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

function httpHost(fetchImpl: (url: string, init: RequestInit) => Promise<Response>): BridgeHost {
  return { window: {}, fetch: vi.fn(fetchImpl), EventSource: FakeEventSource, search: '?token=s3cr%2Bt&x=1' };
}

describe('browser transport', () => {
  it('POSTs the call with the token header and resolves with "result"', async () => {
    const host = httpHost(async () => jsonResponse(200, { result: [{ name: 'a' }] }));
    const b = createBridge(host);
    await expect(b.call('GetSkills', [])).resolves.toEqual([{ name: 'a' }]);
    const [url, init] = (host.fetch as ReturnType<typeof vi.fn>).mock.calls[0];
    expect(url).toBe('/api/call');
    expect(init.method).toBe('POST');
    expect((init.headers as Record<string, string>)['X-Quillbay-Token']).toBe('s3cr+t');
    expect(JSON.parse(init.body as string)).toEqual({ method: 'GetSkills', args: [] });
  });

  it('rejects with exactly the "error" text, whatever the status', async () => {
    const b1 = createBridge(httpHost(async () => jsonResponse(200, { error: 'collection not found' })));
    await expect(b1.call('RenameCollection', ['x', 'y'])).rejects.toBe('collection not found');
    const b2 = createBridge(httpHost(async () => jsonResponse(500, { error: 'path is outside user home' })));
    await expect(b2.call('ReadSkillFile', ['/etc/passwd'])).rejects.toBe('path is outside user home');
  });

  it('resolves a missing result as null and rejects unreadable answers', async () => {
    const ok = createBridge(httpHost(async () => jsonResponse(200, {})));
    await expect(ok.call('Hide', [])).resolves.toBeNull();
    const bad = createBridge(httpHost(async () => new Response('nope', { status: 403 })));
    await expect(bad.call('Hide', [])).rejects.toBe('HTTP 403');
    const down = createBridge(
      httpHost(async () => {
        throw new TypeError('Failed to fetch');
      }),
    );
    await expect(down.call('Hide', [])).rejects.toBe('Failed to fetch');
  });

  it('opens one event stream with the token and dispatches its messages by name', () => {
    FakeEventSource.last = null;
    const b = createBridge(httpHost(async () => jsonResponse(200, {})));
    expect(FakeEventSource.last).toBeNull();
    const synced = vi.fn();
    const changed = vi.fn();
    b.on('file-synced', synced);
    const es = FakeEventSource.last as unknown as FakeEventSource;
    b.on('skills-changed', changed);
    expect(FakeEventSource.last).toBe(es);
    expect(es.url).toBe('/api/events?token=s3cr%2Bt');
    es.onmessage?.({ data: JSON.stringify({ name: 'file-synced', payload: { path: '~/a', peerId: 'p' } }) });
    es.onmessage?.({ data: JSON.stringify({ name: 'skills-changed' }) });
    es.onmessage?.({ data: 'not json' });
    expect(synced).toHaveBeenCalledWith({ path: '~/a', peerId: 'p' });
    expect(changed).toHaveBeenCalledWith(null);
    b.off('file-synced', synced);
    es.onmessage?.({ data: JSON.stringify({ name: 'file-synced', payload: {} }) });
    expect(synced).toHaveBeenCalledTimes(1);
  });
});

describe('typed wrappers', () => {
  afterEach(() => setBridge(null));

  // The names themselves are compared with the back end's table by the C++
  // suite (MethodNames); here each wrapper must call its own name.
  it('cover every bound method, each calling its own name with positional args', async () => {
    const names = Object.keys(api);
    expect([...names].sort()).toEqual(names);
    const fake = new FakeBackend();
    setBridge(fake);
    for (const name of names) {
      await (api as Record<string, (...a: unknown[]) => Promise<unknown>>)[name]('a1', 'a2', 'a3');
    }
    expect(fake.calls.map((c) => c.method)).toEqual(names);
    await api.SetProjectSkillOverride('/p', '/s', true);
    expect(fake.calls.at(-1)).toEqual({ method: 'SetProjectSkillOverride', args: ['/p', '/s', true] });
    await api.AddToSyncManifest(['~/a']);
    expect(fake.calls.at(-1)).toEqual({ method: 'AddToSyncManifest', args: [['~/a']] });
  });
});
