import { describe, expect, it } from 'vitest';
import {
  appendLog, applyProgress, concurrencyFor, countReportRows, idleState, isListingFailure, LOG_KEEP, reportTime, startArguments, startRefusal, successShare, transferRate,
  type MigrationProgress, type RunState,
} from './runProgress';

const event = (progress: number | null, status: string, user = 'a@src', user_progress: number | null = 50): MigrationProgress => ({ progress, status, user, user_progress });
const running = (): RunState => ({ ...idleState(), runId: 'mig_1', phase: 'running', startedAt: 0 });

describe('applyProgress', () => {
  it('completes on the status "completed" only, whatever the figure', () => {
    const steps: [MigrationProgress, RunState['phase'], number][] = [
      [event(100, 'running'), 'running', 100],
      [event(40, 'running', 'b@src'), 'running', 40],
      [event(37.5, 'completed', 'All', 100), 'finishing', 100],
    ];
    let state = running();
    for (const [payload, phase, progress] of steps) {
      state = applyProgress(state, payload, 1000);
      expect([state.phase, state.progress]).toEqual([phase, progress]);
    }
    // Nothing moves the screen once the run has completed.
    expect(applyProgress(state, event(10, 'running'), 2000)).toBe(state);
  });

  it('keeps one tile per user in order of first report, and none for "All" or an empty user', () => {
    let state = running();
    for (const payload of [event(10, 'running', 'b@src', 10), event(20, 'running', 'a@src', 30), event(30, 'running', 'b@src', 60), event(30, 'running', 'All', 100), event(30, 'running', '', 5)]) {
      state = applyProgress(state, payload, 0);
    }
    expect(state.users).toEqual([['b@src', 60], ['a@src', 30]]);
  });

  it('keeps the last figure when one arrives as null, and ignores other statuses', () => {
    let state = applyProgress(running(), event(25, 'running'), 0);
    state = applyProgress(state, event(null, 'running', 'a@src', null), 0);
    expect(state.progress).toBe(25);
    expect(state.users).toEqual([['a@src', 0]]);
    expect(applyProgress(state, event(90, 'paused'), 0).phase).toBe('running');
  });

  it('measures the item rate over the last ten seconds', () => {
    let state: RunState = { ...running(), startedAt: 0 };
    for (const at of [1000, 2000, 3000, 4000]) state = applyProgress(state, event(1, 'running'), at);
    expect(transferRate(state, 4000)).toBeCloseTo(1, 5);
    expect(transferRate(state, 13_500)).toBeCloseTo(1 / 10, 5);
    expect(transferRate(state, 20_000)).toBe(0);
    expect(transferRate({ ...state, phase: 'done' }, 4000)).toBe(0);
  });
});

describe('appendLog', () => {
  it('keeps the last 150 lines and adds the new one after them, stamped', () => {
    let lines: string[] = [];
    for (let i = 1; i <= 152; i++) lines = appendLog(lines, `line ${i}`, new Date(2026, 0, 1, 9, 5, 7));
    expect(lines.length).toBe(LOG_KEEP + 1);
    expect(lines[0]).toMatch(/^\[.+\] line 2$/);
    expect(lines.at(-1)).toMatch(/^\[.*9.*05.*07.*\] line 152$/);
  });
});

describe('isListingFailure', () => {
  const lines: [string, boolean][] = [
    ['Microsoft Graph Fetch Error for a@src', true],
    ['GSuite API Fetch Error for a@src', true],
    ['IMAP TCP Connect failed for imap.src:993', true],
    ['IMAP TLS handshake failed for imap.src', true],
    ['IMAP Login failed for a@src: [AUTHENTICATIONFAILED] Invalid credentials', true],
    ['IMAP Fetch Failed for a@src', true],
    ['Exchange EWS listing cut short for a@src: XML parsing error: tag of element <t:ItemI> cut off by the end of the document at byte 812', true],
    ['Zimbra listing cut short for a@src: XML parsing error: elements nested deeper than 256 at byte 410', true],
    ['IMAP Select Sent failed for a@src', false],
    ['Found 3 real items in Microsoft Graph for a@src', false],
    ['Connecting to IMAP imap.src:993 for a@src...', false],
    ['⏳ Scheduled for 02:00 (once). Waiting in background...', false],
  ];
  it.each(lines)('%j is a listing failure: %j', (line, failure) => expect(isListingFailure(line)).toBe(failure));
});

describe('startRefusal', () => {
  const cases: [string, { source?: string; destination?: string; selected?: boolean }[], string | null, RegExp | null][] = [
    ['no user', [], null, /No user is mapped/],
    ['only deselected users', [{ source: 'a', destination: 'b', selected: false }], null, /No user is mapped/],
    ['a selected row without destination', [{ source: 'a', destination: 'b' }, { source: 'c', destination: '  ' }], null, /missing for c\b/],
    ['many without destination', ['a', 'b', 'c', 'd', 'e'].map((source) => ({ source, destination: '' })), null, /a, b, c and 2 more/],
    ['a run still going', [{ source: 'a', destination: 'b' }], 'mig_9', /still running \(mig_9\)/],
    ['a watched run without id', [{ source: 'a', destination: 'b' }], '', /still running\. Wait/],
    ['ready', [{ source: 'a', destination: 'b' }, { source: 'x', destination: '', selected: false }], null, null],
  ];
  it.each(cases)('%s', (_name, rows, runningId, refusal) => {
    const text = startRefusal(rows, runningId);
    if (refusal === null) expect(text).toBeNull();
    else expect(text).toMatch(refusal);
  });
});

describe('startArguments', () => {
  it('sends both forms as text with the session tokens as access_token, and the rest unchanged', () => {
    const users = [{ id: '1', source: 'a@s', destination: 'a@d', type: 'user', status: 'ready', selected: true, credentials: { port: '993' } }];
    const workloads = { email: { enabled: true } };
    const advancedOptions = { performanceMode: 'high' };
    const args = startArguments({
      selectedSource: 'imap', selectedDestination: 'm365',
      sourceCredentials: { host: 'imap.s', port: 993, use_ssl: true, password: 'pw', access_token: 'stale' },
      destCredentials: { json_key: { path: '/keys/sa.json', name: 'sa.json' } },
      sourceSessionToken: 'mwze', destSessionToken: null,
      workloads, advancedOptions, mappedUsers: users,
    }, 'mig_42', true);
    expect(args).toEqual({
      migrationId: 'mig_42', source: 'imap', destination: 'm365',
      sourceCreds: { host: 'imap.s', port: '993', use_ssl: 'true', password: 'pw', access_token: 'mwze' },
      destCreds: { json_key: '/keys/sa.json', access_token: '' },
      workloads, advancedOptions, mappedUsers: users, auditMode: true,
    });
    expect(args.mappedUsers).toBe(users);
  });

  it('sizes the workers by the performance mode', () => {
    expect(['standard', 'high', 'adaptive', undefined, 'x'].map(concurrencyFor)).toEqual([6, 12, 24, 6, 6]);
  });
});

describe('countReportRows', () => {
  const header = 'Timestamp,UserSource,ItemID,FileName,Status,RetryCount,ErrorMessage';
  const start = Date.UTC(2026, 11, 17, 8, 0, 0, 500);
  const report = [
    header,
    '2026-12-17T07:59:59.999+00:00,a@s,1,old.eml,Failed,3,earlier start',
    '2026-12-17T08:00:00.499999+00:00,a@s,2,old2.eml,Failed,3,still earlier',
    '2026-12-17T08:00:00.500+00:00,a@s,3,x.eml,Success,0,',
    '2026-12-17T08:00:01+00:00,Doe, John,4,y.eml,Success,1,first try; timed out',
    '2026-12-17T08:00:02.123456789+00:00,a@s,5,z.eml,Skipped (Duplicate),0,',
    '2026-12-17T08:00:03.5+00:00,a@s,6,w.eml,Audit Success (Dry Run),0,',
    '2026-12-17T08:00:04.000+00:00,b@s,7,v\r.eml,Failed,3,IMAP Login Failed',
    'garbage line',
    '',
  ].join('\n');

  it('counts by status the rows of this start only', () => {
    const counts = countReportRows(report, start);
    expect(counts).toEqual({ transferred: 3, skipped: 1, failed: 1 });
    expect(successShare(counts)).toBe(80);
    expect(successShare({ transferred: 0, skipped: 0, failed: 0 })).toBeNull();
    expect(countReportRows(header + '\n', start)).toEqual({ transferred: 0, skipped: 0, failed: 0 });
  });

  const times: [string, number][] = [
    ['2026-12-17T08:00:00+00:00', Date.UTC(2026, 11, 17, 8, 0, 0)],
    ['2026-12-17T08:00:00.123+00:00', Date.UTC(2026, 11, 17, 8, 0, 0, 123)],
    ['2026-12-17T08:00:00.123999+00:00', Date.UTC(2026, 11, 17, 8, 0, 0, 123)],
    ['2026-12-17T08:00:00.5Z', Date.UTC(2026, 11, 17, 8, 0, 0, 500)],
    ['2026-12-17 08:00:00', NaN],
    ['Timestamp', NaN],
  ];
  it.each(times)('reads %j', (text, ms) => expect(reportTime(text)).toBe(ms));
});
