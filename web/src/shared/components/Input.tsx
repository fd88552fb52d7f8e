import { forwardRef, type InputHTMLAttributes, type ReactNode } from 'react';

export interface InputProps extends InputHTMLAttributes<HTMLInputElement> {
  startIcon?: ReactNode;
  endIcon?: ReactNode;
}

export const Input = forwardRef<HTMLInputElement, InputProps>(function Input(
  { startIcon, endIcon, className = '', ...rest },
  ref,
) {
  return (
    <div className="relative flex w-full items-center">
      {startIcon && (
        <span className="pointer-events-none absolute left-3 flex items-center text-muted-foreground">{startIcon}</span>
      )}
      <input
        ref={ref}
        className={`h-10 w-full rounded-lg border border-input bg-secondary/50 px-3 text-sm text-foreground placeholder:text-muted-foreground transition-colors focus:border-ring focus:outline-none focus:ring-2 focus:ring-ring/30 disabled:cursor-not-allowed disabled:opacity-50 ${startIcon ? 'pl-10' : ''} ${endIcon ? 'pr-10' : ''} ${className}`}
        {...rest}
      />
      {endIcon && <span className="absolute right-3 flex items-center text-muted-foreground">{endIcon}</span>}
    </div>
  );
});
