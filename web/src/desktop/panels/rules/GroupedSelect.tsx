import { useEffect, useRef, useState } from 'react';
import { Check, ChevronDown } from 'lucide-react';
import type { SelectOption } from './ruleModel';
import { useLanguage } from '../../../boot/i18n/LanguageProvider';

export interface GroupedSelectProps {
  value: string;
  onChange(value: string): void;
  options: SelectOption[];
  placeholder?: string;
  disabled?: boolean;
  'aria-label'?: string;
}

/** A select whose options appear under their group headings. */
export function GroupedSelect({
  value,
  onChange,
  options,
  placeholder,
  disabled = false,
  ...rest
}: GroupedSelectProps) {
  const { t } = useLanguage();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      // The open list takes this Escape; the panel around it stays.
      if (e.key === 'Escape') {
        e.preventDefault();
        setOpen(false);
      }
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  const selected = options.find((o) => o.value === value);
  // Groups in the order they first appear; options without a group come first, without a heading.
  const ungrouped = options.filter((o) => !o.group);
  const groups: Array<[string, SelectOption[]]> = [];
  for (const o of options) {
    if (!o.group) continue;
    let entry = groups.find(([g]) => g === o.group);
    if (!entry) {
      entry = [o.group, []];
      groups.push(entry);
    }
    entry[1].push(o);
  }

  const item = (o: SelectOption) => (
    <button
      key={`${o.group ?? ''}:${o.value}`}
      type="button"
      role="option"
      aria-selected={o.value === value}
      onClick={() => {
        onChange(o.value);
        setOpen(false);
      }}
      className={`flex w-full items-center justify-between gap-2 px-3 py-1.5 text-left text-sm transition-colors hover:bg-white/5 ${o.value === value ? 'bg-primary/15 text-primary' : 'text-foreground'}`}
    >
      <span className="truncate">{o.label}</span>
      {o.value === value && <Check className="h-3.5 w-3.5 shrink-0" aria-hidden />}
    </button>
  );

  return (
    <div ref={root} className="relative">
      <button
        type="button"
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={rest['aria-label']}
        onClick={() => setOpen((v) => !v)}
        className="flex h-9 w-full items-center justify-between gap-2 rounded-md border border-input bg-secondary/50 px-3 text-sm focus:border-ring focus:outline-none disabled:cursor-not-allowed disabled:opacity-50"
      >
        <span className={`truncate ${selected ? 'text-foreground' : 'text-muted-foreground'}`}>
          {selected ? selected.label : (placeholder ?? t('please_choose'))}
        </span>
        <ChevronDown
          className={`h-4 w-4 shrink-0 text-muted-foreground transition-transform ${open ? 'rotate-180' : ''}`}
          aria-hidden
        />
      </button>
      {open && (
        <div
          role="listbox"
          className="absolute left-0 right-0 top-full z-50 mt-1 max-h-64 overflow-y-auto rounded-md border border-border bg-popover py-1 shadow-xl scrollbar-thin"
        >
          {ungrouped.map(item)}
          {groups.map(([group, list]) => (
            <div key={group} role="group" aria-label={group}>
              <div className="px-3 pb-1 pt-2 text-[11px] font-semibold uppercase tracking-wide text-muted-foreground">
                {group}
              </div>
              {list.map(item)}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
