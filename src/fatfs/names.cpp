// Names: path components, long names in UTF-16, short names and their numeric tails.
//
// Short names are made of ASCII only: any other character becomes "_" and the name gets a
// numeric tail and long entries, so short names read the same under every code page.
#include "fatfs/ff_internal.h"

#include <cstring>
#include <type_traits>

namespace ffi {

namespace {

using UChar = std::make_unsigned_t<wchar_t>;

// Offsets of the 13 UTF-16 units inside a long entry.
constexpr BYTE lfn_offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Upper case for name comparison: Latin, Greek, Cyrillic, Armenian and full-width Latin.
WORD upper(WORD c) {
    // Ranges are tested in ascending order. ASCII and Latin-1 letters move down by 0x20 (0x61
    // becomes 0x41), 0xF7 stays, and 0xFF maps to 0x178.
    if (c < 0x61)
        return c;
    if (c <= 0x7A)
        return WORD(c - 0x20);
    if (c < 0xE0)
        return c;
    if (c <= 0xFE)
        return c == 0xF7 ? c : WORD(c - 0x20);
    if (c == 0xFF)
        return 0x178;
    if (c < 0x180) {
        // Latin Extended-A pairs: in the first ranges the even code is the upper one, in the
        // second the odd one, so 0x101 becomes 0x100 and 0x13A becomes 0x139.
        if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
            return WORD(c & ~1u);
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? c : WORD(c - 1);
        return c;
    }
    if (c >= 0x3B1 && c <= 0x3CB)
        return c == 0x3C2 ? WORD(0x3A3) : WORD(c - 0x20);
    if (c == 0x3AC)
        return 0x386;
    if (c >= 0x3AD && c <= 0x3AF)
        return WORD(c - 0x25);
    if (c == 0x3CC)
        return 0x38C;
    if (c == 0x3CD || c == 0x3CE)
        return WORD(c - 0x3F);
    if (c >= 0x430 && c <= 0x44F)
        return WORD(c - 0x20);
    // 0x450-0x45F move down by 0x50, to 0x400-0x40F.
    if (c >= 0x450 && c <= 0x45F)
        return WORD(c - 0x50);
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
        return WORD(c & ~1u);
    if (c >= 0x4C1 && c <= 0x4CE)
        return (c & 1) ? c : WORD(c - 1);
    if (c == 0x4CF)
        return 0x4C0;
    if (c >= 0x561 && c <= 0x586)
        return WORD(c - 0x30);
    if (c >= 0xFF41 && c <= 0xFF5A)
        return WORD(c - 0x20);
    return c;
}

bool is_sep(TCHAR c) {
    return c == L'\\' || c == L'/';
}

// Short-name character for a long-name unit; sets *lossy when it is not the same character.
BYTE short_char(WORD c, bool* lossy) {
    // Non-ASCII units and the six listed characters become '_' and mark the name lossy.
    if (c >= 0x80 || std::strchr("+,;=[]", int(c))) {
        *lossy = true;
        return '_';
    }
    if (c >= 'a' && c <= 'z')
        return BYTE(c - 0x20);
    return BYTE(c);
}

// flags stay 0 only when the short name alone gives back the exact name. They become NS_LFN when
// long entries are needed to keep it, and NS_LOSS|NS_LFN when characters were lost.
void make_sfn(NameBuf* nb) {
    std::memset(nb->sfn, ' ', 11);
    bool lossy = false;
    const WORD* s = nb->lfn;
    const UINT len = nb->len;
    UINT si = 0;
    // Leading spaces and dots are dropped and count as a loss.
    while (si < len && (s[si] == ' ' || s[si] == '.'))
        ++si;
    if (si > 0)
        lossy = true;
    UINT dot = len;
    // The last dot splits the base from the extension; with no dot, dot = len and the extension is
    // empty.
    for (UINT i = len; i > si; --i) {
        if (s[i - 1] == '.') {
            dot = i - 1;
            break;
        }
    }
    UINT b = 0;
    // Spaces and dots inside the base are skipped, and a ninth character ends the copy: "my
    // file.txt" becomes "MYFILE  TXT", lossy.
    for (UINT i = si; i < dot; ++i) {
        if (s[i] == ' ' || s[i] == '.') {
            lossy = true;
            continue;
        }
        if (b == 8) {
            lossy = true;
            break;
        }
        nb->sfn[b++] = short_char(s[i], &lossy);
    }
    UINT e = 0;
    for (UINT i = dot + 1; i < len; ++i) {
        if (s[i] == ' ') {
            lossy = true;
            continue;
        }
        if (e == 3) {
            lossy = true;
            break;
        }
        nb->sfn[8 + e++] = short_char(s[i], &lossy);
    }
    if (b == 0) {
        nb->sfn[0] = '_';
        lossy = true;
    }
    nb->flags = 0;
    if (lossy) {
        nb->flags = NS_LOSS | NS_LFN;
        return;
    }
    // Same characters; long entries only keep the case when it is not all upper case.
    UINT k = 0;
    bool same = true;
    // The comparison includes case: "README.TXT" matches and keeps flags 0, while "Readme.txt"
    // does not and gets NS_LFN.
    for (UINT i = 0; i < b && same; ++i)
        same = k < len && s[k++] == nb->sfn[i];
    if (e != 0 && same) {
        same = k < len && s[k++] == '.';
        for (UINT i = 0; i < e && same; ++i)
            same = k < len && s[k++] == nb->sfn[8 + i];
    }
    if (!same || k != len)
        nb->flags = NS_LFN;
}

} // namespace

// Reads one path component, up to a separator or the end, into nb->lfn as UTF-16, and leaves *path
// at the character that stopped it.
FRESULT parse_name(const TCHAR** path, NameBuf* nb) {
    const TCHAR* p = *path;
    UINT len = 0;
    for (; *p && !is_sep(*p); ++p) {
        const std::uint32_t c = UChar(*p);
        // Refuses control characters and the reserved ASCII set.
        if (c < 0x20 || c == 0x7F || (c < 0x80 && std::strchr("\"*:<>?|", int(c))))
            return FR_INVALID_NAME;
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return FR_INVALID_NAME;
        // Code points above 0xFFFF become a surrogate pair: 0x1F600 gives 0xD83D, 0xDE00.
        if (c >= 0x10000) {
            if (len + 2 > MAX_LFN)
                return FR_INVALID_NAME;
            nb->lfn[len++] = WORD(0xD800 + ((c - 0x10000) >> 10));
            nb->lfn[len++] = WORD(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            if (len + 1 > MAX_LFN)
                return FR_INVALID_NAME;
            nb->lfn[len++] = WORD(c);
        }
    }
    *path = p;
    // Trailing dots and spaces are not part of a name; "." and ".." are not names.
    while (len > 0 && (nb->lfn[len - 1] == ' ' || nb->lfn[len - 1] == '.'))
        --len;
    // Also the case for an empty component between two separators.
    if (len == 0)
        return FR_INVALID_NAME;
    // The terminating 0 is stored but not counted in len.
    nb->lfn[len] = 0;
    nb->len = len;
    make_sfn(nb);
    return FR_OK;
}

BYTE sfn_checksum(const BYTE* sfn) {
    // Each step rotates the sum right one bit and adds the next of the 11 bytes; long entries
    // store the result to tie them to their short entry.
    BYTE sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = BYTE(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    return sum;
}

bool lfn_equal(const WORD* a, UINT alen, const WORD* b, UINT blen) {
    // Compares unit by unit through upper(); lengths must match exactly.
    if (alen != blen)
        return false;
    for (UINT i = 0; i < alen; ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

// The tail is built right to left in 8 scratch bytes, and the basis is cut so the base and tail
// fit 8 bytes. Basis "LONGFILE" with n 12 gives "LONGF~12"; the extension is copied unchanged.
void apply_tail(BYTE* out, const BYTE* basis, DWORD n) {
    BYTE tail[8];
    UINT tl = 0;
    do {
        tail[7 - tl++] = BYTE('0' + n % 10);
        n /= 10;
    } while (n != 0 && tl < 7);
    tail[7 - tl++] = '~';
    UINT bl = 0;
    while (bl < 8 && basis[bl] != ' ')
        ++bl;
    const UINT keep = bl < 8 - tl ? bl : 8 - tl;
    std::memset(out, ' ', 8);
    std::memcpy(out, basis, keep);
    std::memcpy(out + keep, tail + 8 - tl, tl);
    std::memcpy(out + 8, basis + 8, 3);
}

// Returns n only when sfn is exactly what apply_tail(basis, n) produces, else 0: "LONGF~12"
// against basis "LONGFILE" gives 12.
DWORD tail_of(const BYTE* sfn, const BYTE* basis) {
    if (std::memcmp(sfn + 8, basis + 8, 3) != 0)
        return 0;
    UINT t = 0;
    while (t < 8 && sfn[t] != '~')
        ++t;
    // A tail needs a digit from 1 to 9 right after '~', inside the 8 base bytes.
    if (t >= 7 || sfn[t + 1] < '1' || sfn[t + 1] > '9')
        return 0;
    DWORD n = 0;
    for (UINT i = t + 1; i < 8 && sfn[i] >= '0' && sfn[i] <= '9'; ++i)
        n = n * 10 + (sfn[i] - '0');
    // Rebuilding rejects a '~' that belongs to the name itself, and a base that does not match the
    // basis.
    BYTE again[11];
    apply_tail(again, basis, n);
    return std::memcmp(again, sfn, 11) == 0 ? n : 0;
}

// Writes the base, then '.' and the extension if there is one. With lower set, the DIR_NTRES case
// bits lower each part on its own.
void sfn_to_text(const BYTE* ent, TCHAR* out, bool lower) {
    const BYTE nt = ent[DIR_NTRES];
    UINT k = 0;
    auto put = [&](BYTE c, bool low) {
        if (c >= 0x80)
            out[k++] = L'\uFFFD'; // a code-page character we do not map
        else
            out[k++] = TCHAR(low && c >= 'A' && c <= 'Z' ? c + 0x20 : c);
    };
    for (UINT i = 0; i < 8 && ent[i] != ' '; ++i)
        put(i == 0 && ent[0] == 0x05 ? DDEM : ent[i], lower && (nt & NT_LOWER_BASE));
    if (ent[8] != ' ') {
        out[k++] = L'.';
        for (UINT i = 8; i < 11 && ent[i] != ' '; ++i)
            put(ent[i], lower && (nt & NT_LOWER_EXT));
    }
    out[k] = 0;
}

// Joins valid surrogate pairs and turns lone surrogates into 0xFFFD. It stops before out would
// overflow and always writes a terminator, so cap must be at least 1.
void lfn_to_text(const WORD* lfn, UINT len, TCHAR* out, UINT cap) {
    UINT k = 0;
    for (UINT i = 0; i < len && k + 1 < cap; ++i) {
        std::uint32_t c = lfn[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len && lfn[i + 1] >= 0xDC00 && lfn[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (lfn[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if constexpr (sizeof(wchar_t) == 2) {
            if (c >= 0x10000) { // keep the pair on 16-bit wide characters
                // A pair needs two slots plus the terminator; it is dropped whole rather than
                // split.
                if (k + 2 >= cap)
                    break;
                out[k++] = TCHAR(0xD800 + ((c - 0x10000) >> 10));
                c = 0xDC00 + ((c - 0x10000) & 0x3FF);
            }
        }
        out[k++] = TCHAR(c);
    }
    out[k] = 0;
}

// Long entry ord (1-based) holds units (ord-1)*13 to (ord-1)*13+12. With len 15 and ord 2 it holds
// units 13 and 14, then 0, then ten 0xFFFF.
void put_lfn_part(BYTE* ent, const WORD* lfn, UINT len, UINT ord, bool last, BYTE sum) {
    std::memset(ent, 0, 32);
    ent[LDIR_ORD] = BYTE(ord | (last ? 0x40 : 0));
    ent[DIR_ATTR] = AM_LFN;
    ent[LDIR_CHKSUM] = sum;
    UINT i = (ord - 1) * 13;
    for (UINT k = 0; k < 13; ++k, ++i) {
        // The name ends with one 0 unit, then 0xFFFF padding.
        const WORD u = i < len ? lfn[i] : i == len ? 0 : 0xFFFF;
        st16(ent + lfn_offsets[k], u);
    }
}

// Returns the number of units before a 0 unit, 13 if there is none, or -1 for a nonzero cluster
// field or a name longer than MAX_LFN.
int get_lfn_part(const BYTE* ent, WORD* lfn, UINT ord) {
    if (ld16(ent + DIR_CLUS_LO) != 0)
        return -1;
    const UINT base = (ord - 1) * 13;
    for (UINT k = 0; k < 13; ++k) {
        const WORD u = ld16(ent + lfn_offsets[k]);
        if (u == 0)
            return int(k);
        if (base + k >= MAX_LFN)
            return -1;
        lfn[base + k] = u;
    }
    return 13;
}

} // namespace ffi
