// The identity map's rows and the rules that make, rewrite, filter and count them. Plain functions, so
// the step stays a thin view and the rules are testable without a page.
import type { CredentialForm } from './credentials';

/**
 * One row of the identity map. The first six fields are those of the program's UserMap, in its order;
 * `selected` is the step's own and travels along to start_migration, which ignores it.
 */
export interface IdentityRow {
  id: string;
  source: string;
  destination: string;
  type: string;
  status: string;
  /** Per-user settings from a CSV file (keys password, host, port); text values only. */
  credentials?: Record<string, string>;
  selected: boolean;
}

/** One user of the source directory, as fetch_source_users answers it. */
export interface SourceUser {
  id?: string | null;
  email?: string | null;
  name?: string | null;
  type?: string | null;
}

export const TYPE_FILTERS = ['all', 'user', 'team', 'group'] as const;
export type TypeFilter = (typeof TYPE_FILTERS)[number];

/** A random row id: up to nine base-36 digits (lower-case letters and digits) of a random fraction. */
export function randomRowId(random: () => number = Math.random): string {
  return random().toString(36).slice(2, 11) || '0';
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/**
 * What every row made from the source side receives as its destination: the destination login when
 * the destination is an IMAP server whose login is set, else nothing yet.
 */
export function destinationDefault(selectedDestination: string | null, destCredentials: CredentialForm): Pick<IdentityRow, 'destination' | 'status'> {
  const login = text(destCredentials.username);
  if (selectedDestination === 'imap' && login !== '') return { destination: login, status: 'ready' };
  return { destination: '', status: 'pending' };
}

export function rowFromSourceUser(user: SourceUser, destination: Pick<IdentityRow, 'destination' | 'status'>, newId = randomRowId): IdentityRow {
  return {
    id: text(user.id) || newId(),
    source: text(user.email),
    ...destination,
    type: text(user.type) || 'user',
    selected: true,
  };
}

/** The one row of an IMAP source: its login, or "imap_source" when the login is empty. */
export function imapSourceRow(sourceCredentials: CredentialForm, destination: Pick<IdentityRow, 'destination' | 'status'>, newId = randomRowId): IdentityRow {
  return rowFromSourceUser({ email: text(sourceCredentials.username) || 'imap_source', type: 'user' }, destination, newId);
}

/** The domain Auto-Map suggests: the part after the first "@" of the destination's admin login. */
export function suggestedDomain(destCredentials: CredentialForm): string {
  const login = [destCredentials.admin_email, destCredentials.username, destCredentials.email].map(text).find((v) => v !== '') ?? '';
  const at = login.indexOf('@');
  if (at < 0) return '';
  return login.slice(at + 1).split('@')[0];
}

export const AUTO_MAP_PROMPT = 'Enter the target destination domain for these users (e.g., example.com):';

export type AutoMapAnswer = { kind: 'cancel' } | { kind: 'invalid'; message: string } | { kind: 'domain'; domain: string };

// A DNS name of at least two labels; each label of letters (any script), digits and inner hyphens.
const LABEL = /^(?!-)[\p{L}\p{N}-]{1,63}(?<!-)$/u;

/**
 * Reads the answer to the Auto-Map prompt: trimmed and in lower case. No answer or blanks only is a
 * cancel; anything that is not a domain name (an address, a path, blanks inside) is refused.
 */
export function readAutoMapAnswer(answer: string | null | undefined): AutoMapAnswer {
  const domain = (answer ?? '').trim().toLowerCase();
  if (domain === '') return { kind: 'cancel' };
  const labels = domain.split('.');
  if (domain.length > 253 || labels.length < 2 || !labels.every((label) => LABEL.test(label))) {
    return { kind: 'invalid', message: `"${domain}" is not a domain name. Enter a domain such as example.com; no destination was changed.` };
  }
  return { kind: 'domain', domain };
}

/**
 * Gives every row (whatever the filter and selection) the destination local part + "@" + domain and
 * the status "ready"; the local part is the source up to its first "@", in its own letter case.
 */
export function applyDomain(rows: readonly IdentityRow[], domain: string): IdentityRow[] {
  return rows.map((row) => {
    const at = row.source.indexOf('@');
    const local = at < 0 ? row.source : row.source.slice(0, at);
    return { ...row, destination: `${local}@${domain}`, status: 'ready' };
  });
}

/** The rows the table shows: of the chosen type and containing the search text, in list order. */
export function visibleRows(rows: readonly IdentityRow[], filter: TypeFilter, search: string): IdentityRow[] {
  const needle = search.toLowerCase();
  return rows.filter(
    (row) =>
      (filter === 'all' || row.type === filter) &&
      (row.source.toLowerCase().includes(needle) || row.destination.toLowerCase().includes(needle)),
  );
}

/** "#001" for the first shown row; at least three digits. */
export function rowNumber(index: number): string {
  return '#' + String(index + 1).padStart(3, '0');
}

export function identityCounts(rows: readonly IdentityRow[]) {
  return {
    nodes: rows.length,
    validated: rows.filter((row) => row.status === 'ready').length,
    errors: rows.filter((row) => row.status === 'invalid').length,
  };
}

export function allSelected(rows: readonly IdentityRow[]): boolean {
  return rows.length > 0 && rows.every((row) => row.selected !== false);
}

/** The rows that take part in the run, in list order, with all their fields. */
export function selectedRows(rows: readonly IdentityRow[]): IdentityRow[] {
  return rows.filter((row) => row.selected !== false);
}

export function hasKey(row: Pick<IdentityRow, 'credentials'>): boolean {
  return !!row.credentials?.password;
}
