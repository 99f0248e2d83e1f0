// The user-mapping CSV file: its template, its parser and the merge of its lines into the identity map.
//
// Format: Source,Destination,Password,Host,Port, one line per source account. Fields follow RFC 4180:
// a field that begins with a double quote is quoted and may hold commas, line breaks and doubled
// quotes (one quote each); elsewhere a quote is an ordinary character. Every value is trimmed and
// stays text, the port included, so a row's credentials remain a text-to-text map.
import { randomRowId, type IdentityRow } from './identityMap';

export const CSV_COLUMNS = ['Source', 'Destination', 'Password', 'Host', 'Port'] as const;
export const CSV_TEMPLATE = CSV_COLUMNS.join(',') + '\n';
export const CSV_TEMPLATE_FILE = 'identity_map_template.csv';
export const CSV_PARSE_FAILED = 'Failed to parse CSV. Please ensure it follows the correct format.';

export class CsvFormatError extends Error {}

/** One line of the file as a mapping: the five columns, trimmed. */
export interface CsvMapping {
  source: string;
  destination: string;
  password: string;
  host: string;
  port: string;
}

export interface CsvReadResult {
  mappings: CsvMapping[];
  /** Data lines that were not blank but had an empty Source. */
  skipped: number;
}

/**
 * Splits the text into records of raw fields. Line ends are LF or CRLF outside quotes; inside quotes
 * every character is kept. A quote that is never closed is a format error.
 */
export function parseCsvRecords(text: string): string[][] {
  const records: string[][] = [];
  let record: string[] = [];
  let field = '';
  let i = 0;
  const endField = () => {
    record.push(field);
    field = '';
  };
  const endRecord = () => {
    endField();
    records.push(record);
    record = [];
  };
  while (i < text.length) {
    const c = text[i];
    if (c === '"' && field === '') {
      // A quoted section: up to the quote that is not doubled.
      const start = i;
      i++;
      for (;;) {
        if (i >= text.length) throw new CsvFormatError(`A quoted field that opens at character ${start + 1} is never closed.`);
        if (text[i] === '"') {
          if (text[i + 1] === '"') {
            field += '"';
            i += 2;
            continue;
          }
          i++;
          break;
        }
        field += text[i++];
      }
      // Text after the closing quote (not RFC 4180, but common) is kept as it stands.
      continue;
    }
    if (c === ',') {
      endField();
    } else if (c === '\n') {
      endRecord();
    } else if (c === '\r' && text[i + 1] === '\n') {
      // CRLF: the LF ends the record.
    } else {
      field += c;
    }
    i++;
  }
  if (field !== '' || record.length > 0) endRecord();
  return records;
}

/**
 * Reads the file's mappings in file order. The first line is dropped when it is the header (its
 * first field reads "Source", in any letter case); blank lines are ignored and lines without a
 * Source are counted as skipped.
 */
export function readMappingCsv(text: string): CsvReadResult {
  const records = parseCsvRecords(text.startsWith('\uFEFF') ? text.slice(1) : text).map((fields) => fields.map((f) => f.trim()));
  if (records.length > 0 && records[0][0].toLowerCase() === 'source') records.shift();
  const mappings: CsvMapping[] = [];
  let skipped = 0;
  for (const fields of records) {
    if (fields.every((f) => f === '')) {
      if (fields.length === 1) continue;
      skipped++;
      continue;
    }
    const [source = '', destination = '', password = '', host = '', port = ''] = fields;
    if (source === '') {
      skipped++;
      continue;
    }
    mappings.push({ source, destination, password, host, port });
  }
  return { mappings, skipped };
}

/** The row a mapping becomes: credentials hold only the non-empty columns, and are absent without any. */
export function rowFromMapping(mapping: CsvMapping, newId = randomRowId): IdentityRow {
  const credentials: Record<string, string> = {};
  if (mapping.password) credentials.password = mapping.password;
  if (mapping.host) credentials.host = mapping.host;
  if (mapping.port) credentials.port = mapping.port;
  const row: IdentityRow = {
    id: newId(),
    source: mapping.source,
    destination: mapping.destination,
    type: 'user',
    status: mapping.destination ? 'ready' : 'pending',
    selected: true,
  };
  if (Object.keys(credentials).length > 0) row.credentials = credentials;
  return row;
}

export interface MergeResult {
  rows: IdentityRow[];
  added: number;
  updated: number;
}

/**
 * Merges the mappings, in file order, into the list. A row whose source matches (letter case aside)
 * takes the mapping's destination, status and credentials and keeps its place, id, source, type and
 * selection; any other mapping becomes a new row at the top, so new rows stand in reverse file order.
 */
export function mergeMappings(rows: readonly IdentityRow[], mappings: readonly CsvMapping[], newId = randomRowId): MergeResult {
  const list = [...rows];
  let added = 0;
  let updated = 0;
  for (const mapping of mappings) {
    const incoming = rowFromMapping(mapping, newId);
    const key = mapping.source.toLowerCase();
    const at = list.findIndex((row) => row.source.toLowerCase() === key);
    if (at < 0) {
      list.unshift(incoming);
      added++;
      continue;
    }
    const { credentials: _old, ...kept } = list[at];
    const merged: IdentityRow = { ...kept, destination: incoming.destination, status: incoming.status };
    if (incoming.credentials) merged.credentials = incoming.credentials;
    list[at] = merged;
    updated++;
  }
  return { rows: list, added, updated };
}

export function importSummary(added: number, updated: number, skipped: number): string {
  return `CSV import: ${added} added, ${updated} updated, ${skipped} skipped.`;
}
