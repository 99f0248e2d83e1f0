// The run started from this window, followed for as long as the page lives: the run step is only a
// view of it, so leaving the tab neither loses the run's progress nor stops its recent entry and
// outcome from being kept up to date. The tracker listens from just before start_migration is called
// until the run's "completed" event, then reads the run's report to tell how the start ended.
import { errorText, invoke as bridgeInvoke, listen as bridgeListen, type AppEvent, type UnlistenFn } from '../ipc';
import { appStorage } from '../storage/appStorage';
import { recordStart, recordUpdate, type RecentMigrationEntry, type TextStore } from '../data/recentMigrations';
import {
  appendLog, applyProgress, countReportRows, idleState, isCleanSuccess, isListingFailure, timeOfDay, type MigrationProgress, type ReportCounts, type RunOutcome, type RunState,
} from '../data/runProgress';

export interface RunTrackerDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  listen: <T>(event: string, handler: (event: AppEvent<T>) => void) => Promise<UnlistenFn>;
  store: TextStore;
  /** Epoch milliseconds. */
  now: () => number;
}

export interface StartRequest {
  /** The arguments of start_migration; `migrationId`, `source` and `destination` also name the recent entry. */
  args: { migrationId: string; source: string; destination: string; [key: string]: unknown };
  audit: boolean;
  workers: number;
}

export interface RunTracker {
  getSnapshot(): RunState;
  subscribe(listener: () => void): () => void;
  /** The id of the run this window is following until it completes, or null. */
  runningId(): string | null;
  /**
   * Starts a run: the state turns "running" at once, listeners are registered, then start_migration
   * is called. A refused start rejects with the error text after logging it and marking the recent
   * entry "failed".
   */
  start(request: StartRequest): Promise<void>;
  /**
   * While no run is followed, listens so that a run the program started by itself (a scheduled
   * one) shows on the screen; the run then counts as `migrationId`'s. Returns the function that
   * stops listening, which leaves a run that was taken up in the meantime followed.
   */
  observe(migrationId: string | null): () => void;
}

interface Connection {
  ready: Promise<void>;
  close(): void;
}

export function createRunTracker(deps: RunTrackerDeps): RunTracker {
  let state: RunState = idleState();
  const subscribers = new Set<() => void>();
  let connection: Connection | null = null;
  let observedId: string | null = null;
  // The last figures written to the recent entry; writing only on a change keeps a run of many
  // thousands of items from rewriting local storage for every item.
  let stored = { percent: -1, status: '' };

  const set = (next: RunState) => {
    if (next === state) return;
    state = next;
    for (const notify of [...subscribers]) notify();
  };

  const updateRecent = (change: Partial<RecentMigrationEntry>) => {
    if (state.runId) recordUpdate(deps.store, state.runId, change);
  };

  function connect(): Connection {
    let closed = false;
    const offs: UnlistenFn[] = [];
    const registrations = [
      deps.listen<MigrationProgress>('migration-progress', (event) => {
        if (!closed) onProgress(event.payload);
      }),
      deps.listen<string>('migration-log', (event) => {
        if (!closed) onLog(event.payload);
      }),
    ];
    const ready = Promise.allSettled(registrations).then((results) => {
      for (const result of results) if (result.status === 'fulfilled') offs.push(result.value);
      const failed = results.find((result) => result.status === 'rejected');
      if (closed || failed) offs.splice(0).forEach((off) => off());
      if (failed) throw (failed as PromiseRejectedResult).reason;
    });
    return {
      ready,
      close() {
        closed = true;
        offs.splice(0).forEach((off) => off());
      },
    };
  }

  function disconnect() {
    connection?.close();
    connection = null;
  }

  function onProgress(payload: MigrationProgress) {
    if (!payload || typeof payload !== 'object') return;
    let current = state;
    if (current.phase === 'idle') {
      // A run this window did not start: it becomes the followed run, under the id the screen shows.
      if (payload.status !== 'running' && payload.status !== 'completed') return;
      current = { ...idleState(), runId: observedId, phase: 'running', logs: current.logs, listingFailures: current.listingFailures };
      stored = { percent: -1, status: '' };
    }
    const next = applyProgress(current, payload, deps.now());
    set(next);
    if (next.phase === 'running') {
      const percent = Math.round(next.progress);
      if (percent !== stored.percent || stored.status !== 'running') {
        stored = { percent, status: 'running' };
        updateRecent({ status: 'running', progress: next.progress });
      }
    } else if (next.phase === 'finishing') {
      disconnect();
      void finish();
    }
  }

  function onLog(payload: string) {
    const text = typeof payload === 'string' ? payload : String(payload);
    set({
      ...state,
      logs: appendLog(state.logs, text, new Date(deps.now())),
      listingFailures: state.listingFailures + (isListingFailure(text) ? 1 : 0),
    });
  }

  async function finish() {
    const runId = state.runId;
    const startedAt = state.startedAt;
    let outcome: RunOutcome;
    if (startedAt === null || !runId) {
      outcome = { kind: 'unknown', reason: 'This window did not start the run, so it cannot tell which rows of the report are its own.' };
    } else {
      try {
        const report = await deps.invoke<string>('export_audit_report', { migrationId: runId });
        outcome = { kind: 'counted', counts: countReportRows(typeof report === 'string' ? report : '', startedAt) };
      } catch (error) {
        outcome = { kind: 'unknown', reason: `The run's report could not be read: ${errorText(error)}` };
      }
    }
    if (state.runId !== runId || state.phase !== 'finishing') return;
    set({ ...state, phase: 'done', outcome });
    const counts: Partial<ReportCounts> = outcome.kind === 'counted' ? outcome.counts : {};
    updateRecent({ status: isCleanSuccess(state) ? 'completed' : 'finished', progress: 100, ...counts });
  }

  return {
    getSnapshot: () => state,
    subscribe(listener) {
      subscribers.add(listener);
      return () => subscribers.delete(listener);
    },
    runningId: () => (state.phase === 'running' || state.phase === 'finishing' ? (state.runId ?? '') : null),

    async start({ args, audit, workers }) {
      if (state.phase === 'running' || state.phase === 'finishing') throw 'A migration started from this window is still running.';
      disconnect();
      const startedAt = deps.now();
      set({
        ...idleState(),
        runId: args.migrationId,
        phase: 'running',
        startedAt,
        audit,
        workers,
        logs: [`[${timeOfDay(new Date(startedAt))}] Starting enterprise migration engine...`],
      });
      stored = { percent: 0, status: 'running' };
      recordStart(deps.store, {
        id: args.migrationId,
        source: args.source || 'Unknown',
        destination: args.destination || 'Unknown',
        date: new Date(startedAt).toISOString(),
        status: 'running',
        progress: 0,
      });
      const own = connect();
      connection = own;
      try {
        // Listening before the call, so that no event of the run can come before the handlers.
        await own.ready;
        await deps.invoke('start_migration', args);
      } catch (error) {
        const text = errorText(error);
        if (connection === own) disconnect();
        if (state.runId === args.migrationId && state.startedAt === startedAt) {
          set({ ...state, phase: 'idle', logs: [...state.logs, `[ERROR] ${text}`] });
          updateRecent({ status: 'failed' });
        }
        throw text;
      }
    },

    observe(migrationId) {
      if (state.phase !== 'idle' || connection) return () => undefined;
      observedId = migrationId;
      const own = connect();
      connection = own;
      own.ready.catch((error) => {
        console.error('Failed to listen to the engine', error);
        if (connection === own) connection = null;
      });
      return () => {
        // A run taken up in the meantime stays followed until it completes.
        if (connection === own && state.phase === 'idle') disconnect();
      };
    },
  };
}

export const runTracker: RunTracker = createRunTracker({ invoke: bridgeInvoke, listen: bridgeListen, store: appStorage, now: () => Date.now() });
