// The list of recent migrations kept under "recentMigrations" in local storage: newest first, at most
// ten, one entry per migration id. The run tracker is its only writer; the Recent screen reads it.
// Reading and writing never fail towards the caller: a list that cannot be read counts as empty and
// a write that fails is dropped.

export const RECENT_KEY = 'recentMigrations';
export const RECENT_LIMIT = 10;

export interface RecentMigrationEntry {
  id: string;
  source: string;
  destination: string;
  /** Start time, ISO 8601 UTC with milliseconds. */
  date: string;
  /** "running", "completed", "finished" (completed with failed items) or "failed" (start refused). */
  status: string;
  progress: number;
  /** Item counts of the start, from its report, once the run has completed. */
  transferred?: number;
  skipped?: number;
  failed?: number;
}

export interface TextStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** The stored list; absent, unreadable or not a list gives an empty one. */
export function readRecent(store: TextStore): RecentMigrationEntry[] {
  try {
    const value: unknown = JSON.parse(store.getItem(RECENT_KEY) ?? '[]');
    return Array.isArray(value) ? value.filter((e): e is RecentMigrationEntry => !!e && typeof e === 'object') : [];
  } catch {
    return [];
  }
}

function write(store: TextStore, list: readonly RecentMigrationEntry[]) {
  try {
    store.setItem(RECENT_KEY, JSON.stringify(list));
  } catch {
    // a full or refused storage loses the list's update, nothing else
  }
}

/** The list with `entry` first: any older entry of the same id removed, cut to the first ten. */
export function withStarted(list: readonly RecentMigrationEntry[], entry: RecentMigrationEntry): RecentMigrationEntry[] {
  return [entry, ...list.filter((e) => e.id !== entry.id)].slice(0, RECENT_LIMIT);
}

/** The list with the entry of `id` changed; without such an entry the list is returned unchanged. */
export function withUpdate(list: readonly RecentMigrationEntry[], id: string, change: Partial<RecentMigrationEntry>): RecentMigrationEntry[] {
  return list.map((e) => (e.id === id ? { ...e, ...change, id: e.id } : e));
}

export function recordStart(store: TextStore, entry: RecentMigrationEntry): void {
  write(store, withStarted(readRecent(store), entry));
}

export function recordUpdate(store: TextStore, id: string, change: Partial<RecentMigrationEntry>): void {
  const list = readRecent(store);
  if (!list.some((e) => e.id === id)) return;
  write(store, withUpdate(list, id, change));
}

/** A stored "running" entry is shown as "paused": nothing follows it any more once the page went away. */
export function shownStatus(entry: Pick<RecentMigrationEntry, 'status'>, live = false): string {
  return entry.status === 'running' && !live ? 'paused' : String(entry.status ?? '');
}
