import { describe, expect, it } from 'vitest';
import {
  allSelected, applyDomain, destinationDefault, identityCounts, imapSourceRow, randomRowId, readAutoMapAnswer, rowFromSourceUser, rowNumber,
  selectedRows, suggestedDomain, visibleRows, type IdentityRow,
} from './identityMap';

const row = (source: string, extra: Partial<IdentityRow> = {}): IdentityRow => ({
  id: source || 'x', source, destination: '', type: 'user', status: 'pending', selected: true, ...extra,
});

describe('rows from the source side', () => {
  const fixedId = () => 'rnd';

  it('takes id, e-mail and type from a directory user, and the destination side for all rows alike', () => {
    const pending = destinationDefault('m365', { username: 'ignored@x' });
    expect(rowFromSourceUser({ id: 'u1', email: 'a@src', name: 'A', type: 'team' }, pending, fixedId)).toEqual({
      id: 'u1', source: 'a@src', destination: '', type: 'team', status: 'pending', selected: true,
    });
    // A user without id, address or type gets a random id, an empty source and the type "user".
    expect(rowFromSourceUser({ id: '', email: null }, pending, fixedId)).toMatchObject({ id: 'rnd', source: '', type: 'user' });

    const imapDestination = destinationDefault('imap', { username: 'box@dest' });
    expect(imapDestination).toEqual({ destination: 'box@dest', status: 'ready' });
    expect(destinationDefault('imap', { username: '' })).toEqual({ destination: '', status: 'pending' });
  });

  it('makes one row of an IMAP source login, "imap_source" without one', () => {
    const pending = { destination: '', status: 'pending' };
    expect(imapSourceRow({ username: 'me@mail.test' }, pending, fixedId)).toMatchObject({ source: 'me@mail.test', type: 'user', selected: true });
    expect(imapSourceRow({}, pending, fixedId).source).toBe('imap_source');
  });

  it('draws random ids of base-36 digits, at most nine', () => {
    for (let i = 0; i < 50; i++) expect(randomRowId()).toMatch(/^[0-9a-z]{1,9}$/);
    expect(randomRowId(() => 0)).toBe('0');
  });
});

describe('Auto-Map', () => {
  const answers: [string | null, ReturnType<typeof readAutoMapAnswer>['kind'], string?][] = [
    [null, 'cancel'],
    ['', 'cancel'],
    ['   ', 'cancel'],
    ['  Example.COM ', 'domain', 'example.com'],
    ['mail.sub.example.org', 'domain', 'mail.sub.example.org'],
    ['xn--bcher-kva.example', 'domain', 'xn--bcher-kva.example'],
    ['bücher.example', 'domain', 'bücher.example'],
    ['localhost', 'invalid'],
    ['user@example.com', 'invalid'],
    ['@example.com', 'invalid'],
    ['exa mple.com', 'invalid'],
    ['example..com', 'invalid'],
    ['-bad.example.com', 'invalid'],
    ['bad-.example.com', 'invalid'],
    ['example.com/path', 'invalid'],
    ['a'.repeat(64) + '.com', 'invalid'],
  ];
  it.each(answers)('the answer %j is a %s', (answer, kind, domain) => {
    const read = readAutoMapAnswer(answer);
    expect(read.kind).toBe(kind);
    if (read.kind === 'domain') expect(read.domain).toBe(domain);
    if (read.kind === 'invalid') expect(read.message).toContain('is not a domain name');
  });

  it('rewrites every row to local part @ domain and "ready", keeping the rest', () => {
    const rows = [
      row('John.Doe@old.example', { id: '1', credentials: { password: 'p' }, selected: false, type: 'team' }),
      row('plainlogin', { id: '2' }),
      row('a@b@c', { id: '3', destination: 'kept?', status: 'invalid' }),
    ];
    expect(applyDomain(rows, 'new.example')).toEqual([
      { ...rows[0], destination: 'John.Doe@new.example', status: 'ready' },
      { ...rows[1], destination: 'plainlogin@new.example', status: 'ready' },
      { ...rows[2], destination: 'a@new.example', status: 'ready' },
    ]);
  });

  const suggestions: [Record<string, string>, string][] = [
    [{ admin_email: 'admin@corp.example', username: 'u@other' }, 'corp.example'],
    [{ admin_email: '', username: 'u@second.example' }, 'second.example'],
    [{ email: 'x@third.example' }, 'third.example'],
    [{ username: 'a@b@c' }, 'b'],
    [{ username: 'no-at-sign' }, ''],
    [{}, ''],
  ];
  it.each(suggestions)('suggests from %j the domain %j', (creds, domain) => expect(suggestedDomain(creds)).toBe(domain));
});

describe('filter, search, selection and counts', () => {
  const rows = [
    row('Alice@src', { id: 'a', destination: 'alice@dst', status: 'ready' }),
    row('team-sales', { id: 't', type: 'team', selected: false }),
    row('bob@src', { id: 'b', type: 'group', status: 'invalid' }),
  ];

  it('shows rows of the type whose source or destination holds the search text in any case', () => {
    expect(visibleRows(rows, 'all', '').map((r) => r.id)).toEqual(['a', 't', 'b']);
    expect(visibleRows(rows, 'team', '').map((r) => r.id)).toEqual(['t']);
    expect(visibleRows(rows, 'all', 'ALICE@D').map((r) => r.id)).toEqual(['a']);
    expect(visibleRows(rows, 'user', 'bob').map((r) => r.id)).toEqual([]);
  });

  it('numbers shown rows from #001, counts all rows, and passes on the selected ones', () => {
    expect([rowNumber(0), rowNumber(41), rowNumber(999)]).toEqual(['#001', '#042', '#1000']);
    expect(identityCounts(rows)).toEqual({ nodes: 3, validated: 1, errors: 1 });
    expect(selectedRows(rows).map((r) => r.id)).toEqual(['a', 'b']);
    expect(allSelected(rows)).toBe(false);
    expect(allSelected(rows.filter((r) => r.selected))).toBe(true);
    expect(allSelected([])).toBe(false);
    expect(selectedRows(rows.map((r) => ({ ...r, selected: false })))).toEqual([]);
  });
});
