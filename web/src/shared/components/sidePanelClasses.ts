// The two looks of the side panel frame, shared by its plain and its animated form.
export const PANEL_CLASS_MOBILE = 'fixed inset-0 z-50 flex flex-col bg-background';
export const PANEL_CLASS_DESKTOP =
  'absolute inset-[5px] z-40 flex origin-right flex-col overflow-hidden rounded-xl border border-border/60 bg-background';
