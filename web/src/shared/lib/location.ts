export interface LocationRecord {
  /** Upper-case country code, or "auto" for the automatic choice. */
  id: string;
  country: string;
  flagCode: string;
}

export interface IpInfo {
  ip: string;
  country: string;
  countryCode: string;
  city: string;
  isp: string;
}

/**
 * The location a dashboard shows: the automatic choice becomes the country the connection really
 * leaves from, once the address lookup knows it; any other location stays as chosen.
 */
export function resolveDisplayLocation(
  location: LocationRecord | null | undefined,
  ipInfo: Partial<Pick<IpInfo, 'countryCode' | 'country'>> | null | undefined,
): LocationRecord | undefined {
  if (!location) return undefined;
  const code = ipInfo?.countryCode;
  if (location.id === 'auto' && code) {
    return { id: code, country: ipInfo?.country || code, flagCode: code };
  }
  return location;
}
