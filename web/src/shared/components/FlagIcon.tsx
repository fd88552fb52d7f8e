import { useState } from 'react';
import { Globe } from 'lucide-react';
import { FLAG_CODE_LIST } from '../flagCodes';

export const FLAG_CODES: ReadonlySet<string> = new Set(FLAG_CODE_LIST);

export function flagUrl(code: string): string | null {
  const c = (code || '').toLowerCase();
  return FLAG_CODES.has(c) ? `/flags/${c}.svg` : null;
}

export interface FlagIconProps {
  code: string;
  size?: number;
  className?: string;
}

export function FlagIcon({ code, size = 20, className = '' }: FlagIconProps) {
  // The failure belongs to one image: a new code gets its own try.
  const [failedUrl, setFailedUrl] = useState<string | null>(null);
  const url = flagUrl(code);
  const failed = url !== null && failedUrl === url;
  if (url) {
    return (
      <img
        src={url}
        alt={code.toUpperCase()}
        width={size}
        height={size}
        loading="lazy"
        draggable={false}
        onError={() => setFailedUrl(url)}
        className={`inline-block shrink-0 rounded-full object-cover ${failed ? 'invisible' : ''} ${className}`}
        style={{ width: size, height: size }}
        data-flag={code.toLowerCase()}
      />
    );
  }
  return (
    <span
      className={`inline-flex shrink-0 items-center justify-center rounded-full bg-muted text-muted-foreground ${className}`}
      style={{ width: size, height: size }}
      data-flag="globe"
      aria-label={code}
    >
      <Globe style={{ width: size * 0.6, height: size * 0.6 }} aria-hidden />
    </span>
  );
}
