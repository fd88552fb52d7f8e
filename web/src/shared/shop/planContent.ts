import { hasHtmlTag } from '../components/SafeHtml';

// A plan's description is typed by the panel's administrator: a JSON list of features, HTML, or
// plain lines. The screens draw all three from one shape.

export interface PlanFeature {
  text: string;
  support: boolean;
  /** A section title in a plain-lines description ("## Pro"), drawn as a title, not as a feature. */
  heading?: boolean;
}

export interface PlanContent {
  type: 'json' | 'html' | 'text';
  features: PlanFeature[];
}

function featureOf(entry: unknown): PlanFeature | null {
  if (typeof entry === 'string') return entry === '' ? null : { text: entry, support: true };
  if (entry && typeof entry === 'object' && !Array.isArray(entry)) {
    const rec = entry as { feature?: unknown; text?: unknown; support?: unknown };
    const raw = rec.feature ?? rec.text ?? '';
    const text = typeof raw === 'string' ? raw : typeof raw === 'number' ? String(raw) : '';
    if (text === '') return null;
    return { text, support: rec.support === undefined ? true : Boolean(rec.support) };
  }
  return null;
}

function featuresOfJson(value: unknown): PlanFeature[] {
  let entries: unknown[];
  if (Array.isArray(value)) entries = value;
  else if (value && typeof value === 'object') {
    const rec = value as { features?: unknown; items?: unknown };
    const inner = rec.features ?? rec.items;
    if (Array.isArray(inner)) entries = inner;
    else if (inner && typeof inner === 'object') entries = Object.values(inner);
    else entries = inner === undefined || inner === null ? Object.values(value) : [];
  } else entries = [];
  const out: PlanFeature[] = [];
  for (const entry of entries) {
    const f = featureOf(entry);
    if (f) out.push(f);
  }
  return out;
}

/** Turns a plan's free-form description into its feature list. */
export function parsePlanContent(content: string | null | undefined): PlanContent {
  const trimmed = (content ?? '').trim();
  if (trimmed === '') return { type: 'text', features: [] };
  if (trimmed.startsWith('[') || trimmed.startsWith('{')) {
    try {
      const features = featuresOfJson(JSON.parse(trimmed));
      if (features.length > 0) return { type: 'json', features };
    } catch {
      /* not JSON after all: read it as text */
    }
  }
  if (hasHtmlTag(trimmed)) return { type: 'html', features: [{ text: trimmed, support: true }] };
  const features = trimmed
    .split(/\r?\n|\r/)
    .map((line) => line.trim())
    .filter((line) => line !== '')
    .map(lineFeature)
    .filter((f): f is PlanFeature => f !== null);
  return { type: 'text', features };
}

// Administrators often type plain descriptions the way they write notes: "## " titles and "- " or
// "* " list items. The markers are layout, not words, so they never reach the screen.
const HEADING = /^#{1,6}(?:\s+(.*))?$/;
const LIST_ITEM = /^[-*+](?:\s+(.*))?$/;

function lineFeature(line: string): PlanFeature | null {
  const heading = HEADING.exec(line);
  if (heading) {
    const text = (heading[1] ?? '').replace(/\s+#+$/, '').trim();
    return text === '' ? null : { text, support: true, heading: true };
  }
  const item = LIST_ITEM.exec(line);
  if (item) {
    const text = (item[1] ?? '').trim();
    return text === '' ? null : { text, support: true };
  }
  return { text: line, support: true };
}
