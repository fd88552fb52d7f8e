// Countries that have a round flag image among the page's files ("/flags/<code>.svg"). The build
// copies exactly these images and fails when one is missing.
export const FLAG_CODE_LIST = [
  'cn', 'hk', 'tw', 'jp', 'kr', 'sg', 'my', 'th', 'vn', 'id', 'ph', 'in', 'bd', 'pk', 'lk', 'mm', 'kh', 'la',
  'mn', 'np', 'kz', 'uz', 'gb', 'de', 'fr', 'nl', 'ru', 'it', 'es', 'ch', 'se', 'no', 'dk', 'fi', 'pl', 'be',
  'at', 'ie', 'pt', 'cz', 'gr', 'ua', 'hu', 'ro', 'tr', 'us', 'ca', 'mx', 'pa', 'cr', 'pr', 'br', 'ar', 'cl',
  'co', 'pe', 've', 'ec', 'uy', 'ae', 'il', 'sa', 'ir', 'au', 'nz', 'za', 'eg', 'ng', 'ke', 'ma',
] as const;
