// One language's column of the text table (tools/tavrelTexts.ts).
declare module 'virtual:tavrel-texts/*' {
  const texts: Readonly<Record<string, string>>;
  export default texts;
}
