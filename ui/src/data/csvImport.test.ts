import { describe, expect, it } from 'vitest';
import { CSV_TEMPLATE, CsvFormatError, mergeMappings, parseCsvRecords, readMappingCsv } from './csvImport';
import type { IdentityRow } from './identityMap';

describe('parseCsvRecords', () => {
  const cases: [string, string, string[][]][] = [
    ['plain fields and LF', 'a,b\nc,d\n', [['a', 'b'], ['c', 'd']]],
    ['CRLF line ends', 'a,b\r\nc,d\r\n', [['a', 'b'], ['c', 'd']]],
    ['no final line end', 'a,b', [['a', 'b']]],
    ['quoted comma', '"a,b",c', [['a,b', 'c']]],
    ['doubled quotes in a quoted field', '"say ""hi""",x', [['say "hi"', 'x']]],
    ['line break inside quotes', '"line1\nline2",x\ny', [['line1\nline2', 'x'], ['y']]],
    ['CRLF inside quotes kept', '"a\r\nb"', [['a\r\nb']]],
    ['quote inside an unquoted field is text', 'ab"c,d', [['ab"c', 'd']]],
    ['blank before a quote keeps the quote', ' "a",b', [[' "a"', 'b']]],
    ['empty fields', ',,\n', [['', '', '']]],
    ['empty quoted field', '"",x', [['', 'x']]],
    ['text after a closing quote', '"a"b,c', [['ab', 'c']]],
  ];
  it.each(cases)('%s', (_name, text, records) => expect(parseCsvRecords(text)).toEqual(records));

  it('refuses a quote that is never closed', () => {
    expect(() => parseCsvRecords('a,"b\nc,d\n')).toThrow(CsvFormatError);
  });
});

describe('readMappingCsv', () => {
  it('reads the five columns trimmed, as text, and drops only a header line', () => {
    const text = 'source,DESTINATION,Password,Host,Port\r\n a@src , b@dst ,"p,w ""q""", imap.src.test ,993,extra\r\n';
    expect(readMappingCsv(text)).toEqual({
      mappings: [{ source: 'a@src', destination: 'b@dst', password: 'p,w "q"', host: 'imap.src.test', port: '993' }],
      skipped: 0,
    });
    // Without a header the first line is data.
    expect(readMappingCsv('first@src,first@dst\n').mappings.map((m) => m.source)).toEqual(['first@src']);
    // A byte-order mark before the header does not make it data.
    expect(readMappingCsv('\uFEFFSource,Destination\nx@src,\n').mappings.map((m) => m.source)).toEqual(['x@src']);
  });

  it('ignores blank lines, counts lines without a source as skipped, and fills missing columns', () => {
    const text = 'Source,Destination\n\n   \n,orphan@dst\n,,,\nonly@src\n';
    expect(readMappingCsv(text)).toEqual({
      mappings: [{ source: 'only@src', destination: '', password: '', host: '', port: '' }],
      skipped: 2,
    });
    expect(readMappingCsv(CSV_TEMPLATE)).toEqual({ mappings: [], skipped: 0 });
    expect(readMappingCsv('')).toEqual({ mappings: [], skipped: 0 });
  });

  it('keeps a quoted field across lines as one value', () => {
    expect(readMappingCsv('Source,Destination,Password\na@src,b@dst,"multi\nline"\n').mappings[0].password).toBe('multi\nline');
  });
});

describe('mergeMappings', () => {
  let n = 0;
  const newId = () => `new${++n}`;
  const base = (): IdentityRow[] => [
    { id: 'd1', source: 'Alice@Src', destination: '', type: 'user', status: 'pending', selected: false },
    { id: 'd2', source: 'bob@src', destination: 'old@dst', type: 'team', status: 'ready', credentials: { password: 'old' }, selected: true },
  ];
  const mapping = (source: string, destination = '', password = '', host = '', port = '') => ({ source, destination, password, host, port });

  it('updates a matching row in place, ignoring case, and keeps its id, source, type and selection', () => {
    const { rows, added, updated } = mergeMappings(base(), [mapping('alice@src', 'alice@dst', 'pw', '', '993')], newId);
    expect([added, updated]).toEqual([0, 1]);
    expect(rows[0]).toEqual({
      id: 'd1', source: 'Alice@Src', destination: 'alice@dst', type: 'user', status: 'ready', selected: false, credentials: { password: 'pw', port: '993' },
    });
  });

  it('removes per-user credentials when the line has none, and makes the status pending without a destination', () => {
    const { rows } = mergeMappings(base(), [mapping('BOB@SRC')], newId);
    expect(rows[1]).toEqual({ id: 'd2', source: 'bob@src', destination: '', type: 'team', status: 'pending', selected: true });
    expect('credentials' in rows[1]).toBe(false);
  });

  it('puts new lines at the top in reverse file order; a repeated source updates the row just added', () => {
    const { rows, added, updated } = mergeMappings(base(), [mapping('a@x', 'a@y'), mapping('b@x'), mapping('c@x', '', '', 'h'), mapping('A@X', 'later@y')], newId);
    expect([added, updated]).toEqual([3, 1]);
    expect(rows.map((r) => r.source)).toEqual(['c@x', 'b@x', 'a@x', 'Alice@Src', 'bob@src']);
    expect(rows[2]).toMatchObject({ destination: 'later@y', status: 'ready', type: 'user', selected: true });
    expect(rows[0].credentials).toEqual({ host: 'h' });
    expect(typeof rows[0].credentials?.host).toBe('string');
  });
});
