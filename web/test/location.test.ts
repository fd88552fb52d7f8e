import { describe, expect, it } from 'vitest';
import { resolveDisplayLocation, type LocationRecord } from '../src/shared/lib/location';

const AUTO: LocationRecord = { id: 'auto', country: 'Fastest', flagCode: 'auto' };
const JP: LocationRecord = { id: 'JP', country: 'Japan', flagCode: 'jp' };

describe('resolveDisplayLocation', () => {
  const cases: Array<
    [string, LocationRecord | null, Parameters<typeof resolveDisplayLocation>[1], LocationRecord | undefined]
  > = [
    ['no location', null, { countryCode: 'US', country: 'United States' }, undefined],
    [
      'automatic with a known country',
      AUTO,
      { countryCode: 'US', country: 'United States' },
      { id: 'US', country: 'United States', flagCode: 'US' },
    ],
    [
      'automatic with a code only',
      AUTO,
      { countryCode: 'SG', country: '' },
      { id: 'SG', country: 'SG', flagCode: 'SG' },
    ],
    ['automatic before the lookup', AUTO, null, AUTO],
    ['automatic with an empty code', AUTO, { countryCode: '', country: 'X' }, AUTO],
    ['a chosen country stays', JP, { countryCode: 'US', country: 'United States' }, JP],
  ];
  it.each(cases)('%s', (_name, location, ip, expected) => {
    expect(resolveDisplayLocation(location, ip)).toEqual(expected);
  });
});
