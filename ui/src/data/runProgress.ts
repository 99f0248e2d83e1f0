// The run step's rules as plain functions: what start_migration receives, when a start is refused,
// how progress and log events change the screen, and how the run's report tells its outcome.
import { credentialsAsText, type CredentialForm } from './credentials';

/** Payload of "migration-progress"; a figure that was not a finite number arrives as null. */
export interface MigrationProgress {
  progress: number | null;
  status: string;
  user: string;
  user_progress: number | null;
}

/** Lines of the engine's log that the screen keeps before adding one more. */
export const LOG_KEEP = 150;

/**
 * idle: nothing started; running: started, or events of a run arrive; finishing: the "completed"
 * event arrived and the report is being read; done: the outcome is known.
 */
export type RunPhase = 'idle' | 'running' | 'finishing' | 'done';

export interface ReportCounts {
  transferred: number;
  skipped: number;
  failed: number;
}

/** How the run ended: counted from the rows this start wrote, or unknown (with the reason). */
export type RunOutcome = { kind: 'counted'; counts: ReportCounts } | { kind: 'unknown'; reason: string };

export interface RunState {
  /** The migration id of the run, whose recent entry and report belong to it. */
  runId: string | null;
  phase: RunPhase;
  /** Overall progress in percent. */
  progress: number;
  /** Per-user progress in order of first report. */
  users: [string, number][];
  logs: string[];
  /** When this window started the run (epoch ms); null for a run it only watches. */
  startedAt: number | null;
  audit: boolean;
  /** Users copied at once: the performance mode's limit, at most the number of users. */
  workers: number;
  /** Arrival times (epoch ms) of the latest item events, for the measured rate. */
  itemTimes: number[];
  /** Log lines saying that a user's items could not be listed: such a user leaves no report row. */
  listingFailures: number;
  outcome: RunOutcome | null;
}

export function idleState(): RunState {
  return { runId: null, phase: 'idle', progress: 0, users: [], logs: [], startedAt: null, audit: false, workers: 0, itemTimes: [], listingFailures: 0, outcome: null };
}

const finite = (value: unknown): number | undefined => (typeof value === 'number' && Number.isFinite(value) ? value : undefined);

/** Item events older than this do not count for the rate. */
export const RATE_WINDOW_MS = 10_000;

/**
 * One "migration-progress" event. The run is complete on the status "completed" only: the overall
 * figure can reach 100 and fall again while later users are still being listed.
 */
export function applyProgress(state: RunState, payload: MigrationProgress, now: number): RunState {
  if (!payload || typeof payload !== 'object' || state.phase === 'finishing' || state.phase === 'done') return state;
  const next: RunState = { ...state };
  const progress = finite(payload.progress);
  if (progress !== undefined) next.progress = progress;
  const user = typeof payload.user === 'string' ? payload.user : '';
  if (user !== '' && user !== 'All') {
    const percent = finite(payload.user_progress) ?? 0;
    const at = state.users.findIndex(([name]) => name === user);
    next.users = at < 0 ? [...state.users, [user, percent]] : state.users.map((entry, i) => (i === at ? [user, percent] : entry));
  }
  if (payload.status === 'completed') {
    next.phase = 'finishing';
    next.progress = 100;
  } else if (payload.status === 'running') {
    next.phase = 'running';
    next.itemTimes = [...state.itemTimes.filter((t) => now - t < RATE_WINDOW_MS), now];
  }
  return next;
}

/** The local time of day, as the log shows it. */
export function timeOfDay(date: Date): string {
  return date.toLocaleTimeString();
}

/** One "migration-log" line: the last 150 lines are kept and the new one, stamped, goes after them. */
export function appendLog(lines: readonly string[], text: string, at: Date): string[] {
  return [...lines.slice(-LOG_KEEP), `[${timeOfDay(at)}] ${text}`];
}

// The engine's lines for a user whose items could not be listed (connection, sign-in or listing), or
// could be listed only in part: a listing cut short keeps the items read before the fault, and the
// rest of the user's items have no report row.
const LISTING_FAILURE = /^(?:.+ Fetch Error for |.+ listing cut short for |IMAP TCP Connect failed for |IMAP TLS handshake failed for |IMAP Login failed for |IMAP Fetch Failed for )/;

/** Whether an engine log line says that a user's items could not be listed, or only some of them. */
export function isListingFailure(line: string): boolean {
  return LISTING_FAILURE.test(line);
}

/** Items per second over the last ten seconds (or since the start, when that is shorter). */
export function transferRate(state: Pick<RunState, 'itemTimes' | 'startedAt' | 'phase'>, now: number): number {
  if (state.phase !== 'running') return 0;
  const recent = state.itemTimes.filter((t) => now - t < RATE_WINDOW_MS).length;
  if (recent === 0) return 0;
  const span = state.startedAt === null ? RATE_WINDOW_MS : Math.min(RATE_WINDOW_MS, Math.max(1000, now - state.startedAt));
  return recent / (span / 1000);
}

/** Users the engine copies at once for a performance mode. */
export function concurrencyFor(performanceMode: unknown): number {
  if (performanceMode === 'high') return 12;
  if (performanceMode === 'adaptive') return 24;
  return 6;
}

export interface MappedRow {
  source?: unknown;
  destination?: unknown;
  selected?: unknown;
}

/** Why Start must not go ahead, or null when it may. */
export function startRefusal(mappedUsers: readonly MappedRow[], runningId: string | null): string | null {
  if (runningId !== null) {
    const which = runningId === '' ? '' : ` (${runningId})`;
    return `A migration started from this window is still running${which}. Wait until it has completed before starting another.`;
  }
  const rows = mappedUsers.filter((row) => row.selected !== false);
  if (rows.length === 0) return 'No user is mapped. Select at least one user on the Users tab before starting.';
  const missing = rows.filter((row) => typeof row.destination !== 'string' || row.destination.trim() === '');
  if (missing.length > 0) {
    const names = missing.slice(0, 3).map((row) => (typeof row.source === 'string' && row.source !== '' ? row.source : '(no source)'));
    const more = missing.length > 3 ? ` and ${missing.length - 3} more` : '';
    return `Every selected user needs a destination; missing for ${names.join(', ')}${more}. Set it on the Users tab (Edit, Auto-Map or CSV import).`;
  }
  return null;
}

export interface WizardForStart {
  selectedSource: string | null;
  selectedDestination: string | null;
  sourceCredentials: CredentialForm;
  destCredentials: CredentialForm;
  sourceSessionToken: string | null;
  destSessionToken: string | null;
  workloads: unknown;
  advancedOptions: unknown;
  mappedUsers: readonly unknown[];
}

/** A side's CredentialMap for the engine: the form as text, with the session token as access_token. */
export function credentialMapForRun(form: CredentialForm, sessionToken: string | null): Record<string, string> {
  return credentialsAsText({ ...form, access_token: sessionToken ?? '' });
}

/** The arguments of start_migration. */
export function startArguments(wizard: WizardForStart, migrationId: string, auditMode: boolean) {
  return {
    migrationId,
    source: wizard.selectedSource ?? '',
    destination: wizard.selectedDestination ?? '',
    sourceCreds: credentialMapForRun(wizard.sourceCredentials, wizard.sourceSessionToken),
    destCreds: credentialMapForRun(wizard.destCredentials, wizard.destSessionToken),
    workloads: wizard.workloads,
    advancedOptions: wizard.advancedOptions,
    mappedUsers: wizard.mappedUsers,
    auditMode,
  };
}

// "2026-12-17T07:20:32.123456+00:00": the fraction has 0, 3, 6 or 9 digits; the zone is UTC.
const TIMESTAMP = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:Z|\+00:00)$/;

/** A report Timestamp as epoch milliseconds (the fraction cut to milliseconds), or NaN. */
export function reportTime(text: string): number {
  const m = TIMESTAMP.exec(text);
  if (!m) return NaN;
  const ms = Number((m[7] ?? '').padEnd(3, '0').slice(0, 3));
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6], ms);
}

/**
 * Counts by status the rows of an item report whose Timestamp is not earlier than `since`: the report
 * holds every start under the same migration id. Fields are never quoted; the item id, file name and
 * error text have their commas replaced, so the status is the third field from the end even when a
 * user's source holds a comma. A status that is neither a success nor a skip counts as failed.
 */
export function countReportRows(report: string, since: number): ReportCounts {
  const counts: ReportCounts = { transferred: 0, skipped: 0, failed: 0 };
  // The header line has no time in its first field, so it is passed over like any other such line.
  for (const line of report.split('\n')) {
    const fields = line.split(',');
    if (fields.length < 7) continue;
    const time = reportTime(fields[0]);
    if (!(time >= since)) continue;
    const status = fields[fields.length - 3];
    if (status === 'Success' || status === 'Audit Success (Dry Run)') counts.transferred++;
    else if (status.startsWith('Skipped')) counts.skipped++;
    else counts.failed++;
  }
  return counts;
}

/** Share of the counted items that did not fail, in percent; null when no item was counted. */
export function successShare(counts: ReportCounts): number | null {
  const total = counts.transferred + counts.skipped + counts.failed;
  return total === 0 ? null : ((counts.transferred + counts.skipped) / total) * 100;
}

/** The run ended with no failed item and no user whose items could not be listed. */
export function isCleanSuccess(state: Pick<RunState, 'outcome' | 'listingFailures'>): boolean {
  return state.outcome?.kind === 'counted' && state.outcome.counts.failed === 0 && state.listingFailures === 0;
}
