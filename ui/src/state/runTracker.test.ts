import { describe, expect, it } from 'vitest';
import type { AppEvent, UnlistenFn } from '../ipc';
import { readRecent, RECENT_KEY, recordStart, shownStatus, withStarted, type RecentMigrationEntry } from '../data/recentMigrations';
import { createRunTracker } from './runTracker';

/** A bridge stand-in: records calls, answers from handlers, and delivers events to live listeners. */
function fakeDeps(handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const listeners = new Map<number, { event: string; handler: (e: AppEvent<unknown>) => void }>();
  let next = 0;
  const map = new Map<string, string>();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  let clock = Date.UTC(2026, 11, 17, 8, 0, 0);
  return {
    calls,
    map,
    listenerCount: () => listeners.size,
    emit: (event: string, payload: unknown) => [...listeners.values()].filter((l) => l.event === event).forEach((l) => l.handler({ event, payload })),
    advance: (ms: number) => (clock += ms),
    deps: {
      invoke: async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
        calls.push({ cmd, args });
        const handler = handlers[cmd];
        if (!handler) throw `Command ${cmd} not found`;
        return (await handler(args)) as T;
      },
      listen: async <T,>(event: string, handler: (e: AppEvent<T>) => void): Promise<UnlistenFn> => {
        const id = ++next;
        listeners.set(id, { event, handler: handler as (e: AppEvent<unknown>) => void });
        return () => void listeners.delete(id);
      },
      store: { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) },
      now: () => clock,
    },
  };
}

const ARGS = { migrationId: 'mig_1', source: 'imap', destination: '', mappedUsers: [] };
const settle = () => new Promise((r) => setTimeout(r, 0));
const iso = (ms: number) => new Date(ms).toISOString().replace('Z', '+00:00');

describe('run tracker', () => {
  it('follows a run from start to an honest outcome, keeping the recent entry up to date', async () => {
    let report = '';
    const fake = fakeDeps({ start_migration: () => null, export_audit_report: () => report });
    const tracker = createRunTracker(fake.deps);
    const startedAt = fake.deps.now();
    report = [
      'Timestamp,UserSource,ItemID,FileName,Status,RetryCount,ErrorMessage',
      `${iso(startedAt - 60_000)},a@s,0,old,Failed,3,an earlier start`,
      `${iso(startedAt + 1000)},a@s,1,x,Success,0,`,
      `${iso(startedAt + 2000)},a@s,2,y,Failed,3,refused`,
    ].join('\n');

    await tracker.start({ args: ARGS, audit: false, workers: 6 });
    expect(fake.calls.map((c) => c.cmd)).toEqual(['start_migration']);
    expect(fake.listenerCount()).toBe(2);
    expect(tracker.runningId()).toBe('mig_1');
    expect(readRecent(fake.deps.store)).toEqual([{ id: 'mig_1', source: 'imap', destination: 'Unknown', date: new Date(startedAt).toISOString(), status: 'running', progress: 0 }]);

    fake.advance(1000);
    fake.emit('migration-progress', { progress: 50, status: 'running', user: 'a@s', user_progress: 50 });
    fake.emit('migration-log', 'Found 2 real items');
    expect(tracker.getSnapshot()).toMatchObject({ phase: 'running', progress: 50, users: [['a@s', 50]] });
    expect(tracker.getSnapshot().logs.at(-1)).toMatch(/\] Found 2 real items$/);
    expect(readRecent(fake.deps.store)[0]).toMatchObject({ status: 'running', progress: 50 });

    fake.emit('migration-progress', { progress: 100, status: 'completed', user: 'All', user_progress: 100 });
    expect(tracker.getSnapshot().phase).toBe('finishing');
    expect(fake.listenerCount()).toBe(0);
    await settle();
    expect(fake.calls.at(-1)).toEqual({ cmd: 'export_audit_report', args: { migrationId: 'mig_1' } });
    expect(tracker.getSnapshot()).toMatchObject({ phase: 'done', outcome: { kind: 'counted', counts: { transferred: 1, skipped: 0, failed: 1 } } });
    expect(tracker.runningId()).toBeNull();
    expect(readRecent(fake.deps.store)[0]).toMatchObject({ status: 'finished', progress: 100, transferred: 1, skipped: 0, failed: 1 });
  });

  it('marks a clean run completed, and a run whose report cannot be read finished with the reason', async () => {
    for (const [reply, status, kind] of [['Timestamp,UserSource,ItemID,FileName,Status,RetryCount,ErrorMessage\n', 'completed', 'counted'], [{ reject: 'Audit report not found' }, 'finished', 'unknown']] as const) {
      const fake = fakeDeps({
        start_migration: () => null,
        export_audit_report: () => {
          if (typeof reply === 'object') throw reply.reject;
          return reply;
        },
      });
      const tracker = createRunTracker(fake.deps);
      await tracker.start({ args: ARGS, audit: true, workers: 1 });
      fake.emit('migration-progress', { progress: 100, status: 'completed', user: 'All', user_progress: 100 });
      await settle();
      expect(tracker.getSnapshot().outcome?.kind).toBe(kind);
      expect(readRecent(fake.deps.store)[0].status).toBe(status);
    }
  });

  it('does not call a run whose source could not be read for a user a success, though no row failed', async () => {
    const fake = fakeDeps({ start_migration: () => null, export_audit_report: () => 'Timestamp,UserSource,ItemID,FileName,Status,RetryCount,ErrorMessage\n' });
    const tracker = createRunTracker(fake.deps);
    await tracker.start({ args: ARGS, audit: false, workers: 6 });
    fake.emit('migration-log', 'IMAP Login failed for a@src: authentication failed');
    fake.emit('migration-progress', { progress: 100, status: 'completed', user: 'All', user_progress: 100 });
    await settle();
    expect(tracker.getSnapshot()).toMatchObject({ phase: 'done', listingFailures: 1, outcome: { kind: 'counted', counts: { failed: 0 } } });
    expect(readRecent(fake.deps.store)[0].status).toBe('finished');
  });

  it('turns a refused start back to idle with an [ERROR] line, marks the entry failed and stops listening', async () => {
    const fake = fakeDeps({ start_migration: () => Promise.reject('Failed to open report: denied') });
    const tracker = createRunTracker(fake.deps);
    await expect(tracker.start({ args: ARGS, audit: false, workers: 6 })).rejects.toBe('Failed to open report: denied');
    expect(tracker.getSnapshot().phase).toBe('idle');
    expect(tracker.getSnapshot().logs.at(-1)).toBe('[ERROR] Failed to open report: denied');
    expect(readRecent(fake.deps.store)[0].status).toBe('failed');
    expect(fake.listenerCount()).toBe(0);
    expect(tracker.runningId()).toBeNull();
  });

  it('refuses a second start while the first run goes on', async () => {
    const fake = fakeDeps({ start_migration: () => null });
    const tracker = createRunTracker(fake.deps);
    await tracker.start({ args: ARGS, audit: false, workers: 6 });
    await expect(tracker.start({ args: { ...ARGS, migrationId: 'mig_2' }, audit: false, workers: 6 })).rejects.toMatch(/still running/);
    expect(fake.calls.filter((c) => c.cmd === 'start_migration').length).toBe(1);
  });

  it('takes up a run it did not start while the screen watches, and lets go when the screen leaves idle', async () => {
    const fake = fakeDeps({ export_audit_report: () => '' });
    const tracker = createRunTracker(fake.deps);
    let stop = tracker.observe('mig_sched');
    await settle();
    expect(fake.listenerCount()).toBe(2);
    stop();
    expect(fake.listenerCount()).toBe(0);

    stop = tracker.observe('mig_sched');
    await settle();
    fake.emit('migration-progress', { progress: 10, status: 'running', user: 'u', user_progress: 10 });
    stop();
    expect(fake.listenerCount()).toBe(2);
    expect(tracker.getSnapshot()).toMatchObject({ runId: 'mig_sched', phase: 'running', startedAt: null });
    fake.emit('migration-progress', { progress: 100, status: 'completed', user: 'All', user_progress: 100 });
    await settle();
    // Without its own start time the window cannot tell this run's rows, so it claims no success.
    expect(tracker.getSnapshot().outcome?.kind).toBe('unknown');
  });
});

describe('recent migrations', () => {
  const entry = (id: string): RecentMigrationEntry => ({ id, source: 's', destination: 'd', date: '2026-01-01T00:00:00.000Z', status: 'completed', progress: 100 });

  it('puts a start first, once per id, and keeps ten', () => {
    const list = Array.from({ length: 10 }, (_, i) => entry(`m${i}`));
    expect(withStarted(list, entry('m11')).map((e) => e.id)).toEqual(['m11', ...list.slice(0, 9).map((e) => e.id)]);
    expect(withStarted(list, entry('m5')).map((e) => e.id)).toEqual(['m5', 'm0', 'm1', 'm2', 'm3', 'm4', 'm6', 'm7', 'm8', 'm9']);
  });

  it('reads a missing, broken or foreign value as an empty list, and survives a refused write', () => {
    for (const stored of [null, '', 'not json', '{"id":"x"}', '[null, 3]']) {
      const store = { getItem: () => stored, setItem: () => undefined };
      expect(readRecent(store)).toEqual([]);
    }
    const refusing = { getItem: () => null, setItem: () => { throw new Error('QuotaExceededError'); } };
    expect(() => recordStart(refusing, entry('x'))).not.toThrow();
    const map = new Map<string, string>();
    recordStart({ getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v) }, entry('y'));
    expect(JSON.parse(map.get(RECENT_KEY)!)).toEqual([entry('y')]);
  });

  it('shows a stored "running" as "paused" unless this window is following it', () => {
    expect(shownStatus({ status: 'running' })).toBe('paused');
    expect(shownStatus({ status: 'running' }, true)).toBe('running');
    expect(shownStatus({ status: 'finished' })).toBe('finished');
  });
});
