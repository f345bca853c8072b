// DER primitives: element headers, object identifiers and times.
#include "x509/x509.h"

namespace {

constexpr UINT32 UINT32_MAX_VALUE = 0xFFFFFFFFu;

// Days before each month of a common year.
constexpr UINT32 DAYS_BEFORE_MONTH[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool leap_year(UINT32 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A decimal field of `width` octets: leading blanks and tabs skipped, then
// digits up to the first non-digit; no digit gives 0.
UINT32 decimal_field(const UINT8 *p, UINT32 width) {
  UINT32 i = 0;
  while (i < width && (p[i] == ' ' || p[i] == '\t')) ++i;
  UINT32 v = 0;
  while (i < width && p[i] >= '0' && p[i] <= '9') v = v * 10 + UINT32(p[i++] - '0');
  return v;
}

}  // namespace

bool der_read_header(const UINT8 *p, UINT64 available, DerHeader *h) {
  if (p == nullptr || available == 0) return false;
  UINT64 i = 0;
  UINT8 id = p[i++];
  h->identifier = id;
  h->cls = UINT8(id >> 6);
  h->constructed = UINT8((id >> 5) & 1);
  UINT32 tag = id & 0x1F;
  if (tag == 0x1F) {
    // Long form: base-128, most significant first, up to the octet with
    // bit 7 clear. A number that does not fit 32 bits is refused rather
    // than wrapped into another tag.
    tag = 0;
    for (;;) {
      if (i >= available) return false;
      UINT8 b = p[i++];
      if (tag > (UINT32_MAX_VALUE >> 7)) return false;
      tag = (tag << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
  }
  h->tag = tag;

  if (i >= available) return false;
  UINT8 first = p[i++];
  UINT32 length = 0;
  if ((first & 0x80) == 0) {
    length = first;
  } else {
    if (first == 0xFF) return false;
    UINT32 count = first & 0x7F;
    if (count > 4) return false;
    if (available - i < count) return false;
    for (UINT32 k = 0; k < count; ++k) length = (length << 8) | p[i++];
  }
  if (UINT64(length) > available - i) return false;
  h->length = length;
  h->payload = p + i;

  if (h->cls == DER_CLASS_UNIVERSAL && h->tag == DER_TAG_BOOLEAN) {
    if (length != 1 || (h->payload[0] != 0x00 && h->payload[0] != 0xFF)) return false;
  }
  return true;
}

bool der_read_oid(const UINT8 *p, UINT64 available, X509Oid *oid, const UINT8 **end) {
  DerHeader h;
  if (!der_read_header(p, available, &h)) return false;
  if (h.cls != DER_CLASS_UNIVERSAL || h.tag != DER_TAG_OID || h.length < 1) return false;
  oid->count = 0;
  const UINT8 *c = h.payload;
  UINT32 i = 0;
  bool first = true;
  while (i < h.length) {
    // One subidentifier; an arc beyond 32 bits is refused rather than wrapped.
    UINT32 v = 0;
    for (;;) {
      if (i >= h.length) return false;
      UINT8 b = c[i++];
      if (v > (UINT32_MAX_VALUE >> 7)) return false;
      v = (v << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    if (first) {
      UINT32 a = v / 40;
      if (a > 2) a = 2;
      if (oid->count + 2 > X509_MAX_ARCS) return false;
      oid->arcs[oid->count++] = a;
      oid->arcs[oid->count++] = v - 40 * a;
      first = false;
    } else {
      if (oid->count >= X509_MAX_ARCS) return false;
      oid->arcs[oid->count++] = v;
    }
  }
  if (end) *end = h.payload + h.length;
  return true;
}

bool x509_read_time(const UINT8 *content, UINT32 length, UINT32 tag, UINT32 *seconds) {
  UINT32 year;
  const UINT8 *rest;
  if (tag == DER_TAG_UTC_TIME) {
    if (length != 13 || content[12] != 'Z') return false;
    UINT32 yy = decimal_field(content, 2);
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    rest = content + 2;
  } else if (tag == DER_TAG_GENERALIZED_TIME) {
    if (length < 15 || content[length - 1] != 'Z') return false;
    year = decimal_field(content, 4);
    rest = content + 4;
  } else {
    return false;
  }
  UINT32 month = decimal_field(rest + 0, 2);
  UINT32 day = decimal_field(rest + 2, 2);
  UINT32 hour = decimal_field(rest + 4, 2);
  UINT32 minute = decimal_field(rest + 6, 2);
  UINT32 second = decimal_field(rest + 8, 2);

  bool valid = year >= 1970 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 &&
               minute <= 59 && second <= 60;
  if (!valid) {
    if (year >= 1970) return false;
    *seconds = 0;
    return true;
  }
  // Counted in 64 bits: a date beyond 32-bit seconds (99991231235959Z, "no
  // well-defined expiration", among them) is held as the largest 32-bit time
  // rather than wrapped to one in the past. Validity is not enforced, so a
  // certificate is not refused for a date it cannot be held to.
  UINT64 days = 0;
  for (UINT32 y = 1970; y < year; ++y) days += leap_year(y) ? 366 : 365;
  days += DAYS_BEFORE_MONTH[month - 1] + (month > 2 && leap_year(year) ? 1 : 0) + day - 1;
  UINT64 value = 86400 * days + 3600 * UINT64(hour) + 60 * UINT64(minute) + second;
  *seconds = value > UINT32_MAX_VALUE ? UINT32_MAX_VALUE : UINT32(value);
  return true;
}
