import { Check, X } from 'lucide-react';
import { SafeHtml } from '../components/SafeHtml';
import type { PlanContent } from './planContent';

/** A plan's description as both shops show it: the panel's HTML, or its notes as titles and ticked lines. */
export function PlanFeatures({ content }: { content: PlanContent }) {
  if (content.features.length === 0) return null;
  if (content.type === 'html') {
    return <SafeHtml html={content.features[0].text} className="plan-html text-sm text-muted-foreground" />;
  }
  return (
    <ul className="space-y-1 text-sm">
      {content.features.map((f, i) =>
        f.heading ? (
          <li key={i} className="pt-1 text-xs font-semibold tracking-wide text-foreground first:pt-0">
            {f.text}
          </li>
        ) : (
          <li
            key={i}
            className={`flex items-start gap-2 ${f.support ? 'text-muted-foreground' : 'text-muted-foreground/50'}`}
          >
            {f.support ? (
              <Check className="mt-0.5 h-4 w-4 shrink-0 text-green-500" />
            ) : (
              <X className="mt-0.5 h-4 w-4 shrink-0 text-red-500/60" />
            )}
            <span className={f.support ? '' : 'line-through'}>{f.text}</span>
          </li>
        ),
      )}
    </ul>
  );
}
