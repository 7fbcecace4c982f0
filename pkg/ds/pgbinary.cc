/*
 * Decodes PostgreSQL binary-format composite values into fields and renders them as JSON.
 * DecodeFields walks the bytes with Reader: first a field count, then an OID and a length-prefixed
 * value for each field. AppendValueJSON dispatches on the OID; records and arrays recurse back
 * into it with a growing depth, capped by kMaxDepth. CompositeToJSON uses the caller's names as
 * keys, while nested rows get keys f1, f2 and so on. An OID the decoder does not know is written
 * as a JSON string of its raw bytes.
 */
#include "pkg/ds/pgbinary.h"

#include <openssl/evp.h>
#include <simdjson.h>

#include <bit>
#include <charconv>
#include <cstring>

#include "pkg/helpers/gotime.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::ds::pg {
namespace {

// Seconds from the Unix epoch to 2000-01-01, PostgreSQL's epoch.
constexpr int64_t kPgEpochUnix = 946684800;
// Past this depth of nested records and arrays, decoding fails with an error instead of recursing
// further.
constexpr int kMaxDepth = 16;
// Arrays with more dimensions than this are refused.
constexpr int32_t kMaxArrayDims = 6;

// Reads big-endian integers from a byte range, refusing to run past its end.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  // pos_ only advances after a bounds check, so this never underflows.
  size_t remaining() const { return b_.size() - pos_; }
  bool done() const { return pos_ == b_.size(); }
  // Bytes 00 00 01 02 read as 258.
  bool U32(uint32_t& v) {
    if (remaining() < 4) {
      return false;
    }
    v = 0;
    for (int i = 0; i < 4; ++i) {
      v = (v << 8) | static_cast<uint8_t>(b_[pos_ + i]);
    }
    pos_ += 4;
    return true;
  }
  bool I32(int32_t& v) {
    uint32_t u = 0;
    if (!U32(u)) {
      return false;
    }
    // Two's complement: FF FF FF FF reads as -1.
    v = static_cast<int32_t>(u);
    return true;
  }
  // out is a view into the original buffer and is valid only while that buffer lives.
  bool Bytes(size_t n, std::string_view& out) {
    if (remaining() < n) {
      return false;
    }
    out = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  size_t pos() const { return pos_; }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// Callers check the size first and pass 1, 2, 4 or 8 bytes, so no high bits are shifted out.
uint64_t BigEndian(std::string_view d) {
  uint64_t v = 0;
  for (unsigned char c : d) {
    v = (v << 8) | c;
  }
  return v;
}

Error Truncated(std::string_view what, size_t at) {
  return Errorf("pg binary: %s truncated at byte %d", what, at);
}

// One length-prefixed value: -1 is NULL, anything else below 0 or past the end is refused.
Status ReadValue(Reader& r, std::string_view what, bool& null, std::string_view& data) {
  int32_t len = 0;
  // The offset is taken before the read, so a truncation error names where the length began.
  size_t at = r.pos();
  if (!r.I32(len)) {
    return Truncated(what, at);
  }
  if (len == -1) {
    null = true;
    data = {};
    return OkStatus();
  }
  if (len < 0) {
    return Errorf("pg binary: %s has a length of %d", what, len);
  }
  null = false;
  // len is non-negative here, so the cast keeps its value.
  if (!r.Bytes(static_cast<size_t>(len), data)) {
    return Errorf("pg binary: %s of %d bytes runs past the end (%d left)", what, len,
                  r.remaining());
  }
  return OkStatus();
}

Result<std::vector<Field>> DecodeFields(std::string_view bytes) {
  Reader r(bytes);
  int32_t count = 0;
  if (!r.I32(count)) {
    return Truncated("row field count", 0);
  }
  // Every field takes at least 8 bytes (OID and length).
  if (count < 0 || static_cast<uint64_t>(count) > r.remaining() / 8) {
    // For example, a count of 3 with 20 bytes left gives 20 / 8 = 2, so the row is refused before
    // anything is reserved.
    return Errorf("pg binary: row of %d fields in %d bytes", count, bytes.size());
  }
  std::vector<Field> fields;
  fields.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    Field f;
    if (!r.U32(f.oid)) {
      return Truncated("field type", r.pos());
    }
    if (Status st = ReadValue(r, "field", f.null, f.data); !st.ok()) {
      return st.error();
    }
    // Field data are views into `bytes`, so the result is only usable while that buffer lives.
    fields.push_back(f);
  }
  // Bytes left over after the declared fields are an error, not ignored.
  if (!r.done()) {
    return Errorf("pg binary: %d bytes after the last field", r.remaining());
  }
  return fields;
}

Error WrongSize(uint32_t oid, size_t got) {
  return Errorf("pg binary: value of type %d has %d bytes", oid, got);
}

void AppendTimestamp(std::string& out, int64_t micros) {
  // These are the sentinels PostgreSQL sends for infinite timestamps.
  if (micros == INT64_MAX || micros == INT64_MIN) {
    out += micros > 0 ? "\"infinity\"" : "\"-infinity\"";
    return;
  }
  int64_t sec = micros / 1000000;
  int64_t rem = micros % 1000000;
  // Floor division: -1 µs becomes second -1 plus 999,999 µs, since the remainder must be
  // non-negative.
  if (rem < 0) {
    rem += 1000000;
    sec -= 1;
  }
  Time t = Time::FromUnix(kPgEpochUnix + sec, rem * 1000);
  AppendJSONString(out, FormatRFC3339Nano(t));
}

void AppendDate(std::string& out, int32_t days) {
  if (days == INT32_MAX || days == INT32_MIN) {
    out += days > 0 ? "\"infinity\"" : "\"-infinity\"";
    return;
  }
  // Widened to 64 bits before multiplying, since days times 86400 exceeds 32 bits; day 1 gives
  // 2000-01-02.
  Time::Civil c = Time::FromUnix(kPgEpochUnix + int64_t{days} * 86400, 0).Fields();
  AppendJSONString(out, Sprintf("%04d-%02d-%02d", c.year, c.month, c.day));
}

Status AppendValueJSON(std::string& out, uint32_t oid, std::string_view d, int depth);

Status AppendArrayJSON(std::string& out, std::string_view d, int depth) {
  Reader r(d);
  int32_t ndim = 0, flags = 0;
  uint32_t elem = 0;
  if (!r.I32(ndim) || !r.I32(flags) || !r.U32(elem)) {
    return Truncated("array header", r.pos());
  }
  if (ndim < 0 || ndim > kMaxArrayDims) {
    return Errorf("pg binary: array of %d dimensions", ndim);
  }
  std::vector<int32_t> dims(static_cast<size_t>(ndim));
  // An array with no dimensions has no elements; otherwise the count is the product of the
  // dimensions.
  uint64_t total = ndim == 0 ? 0 : 1;
  for (int32_t i = 0; i < ndim; ++i) {
    int32_t lower = 0;
    if (!r.I32(dims[i]) || !r.I32(lower)) {
      return Truncated("array dimensions", r.pos());
    }
    if (dims[i] < 0) {
      return Errorf("pg binary: array dimension of %d", dims[i]);
    }
    total *= static_cast<uint64_t>(dims[i]);
    // Every element takes at least its 4-byte length.
    if (total > r.remaining() / 4 + 1) {
      return Errorf("pg binary: array of %d elements in %d bytes", total, d.size());
    }
  }
  // Each element needs at least 4 bytes, so a count above remaining / 4 cannot fit.
  if (total > r.remaining() / 4) {
    return Errorf("pg binary: array of %d elements in %d bytes", total, d.size());
  }
  std::vector<std::string> elems;
  elems.reserve(total);
  for (uint64_t i = 0; i < total; ++i) {
    bool null = false;
    std::string_view v;
    if (Status st = ReadValue(r, "array element", null, v); !st.ok()) {
      return st;
    }
    std::string e;
    if (null) {
      e = "null";
    } else if (Status st = AppendValueJSON(e, elem, v, depth + 1); !st.ok()) {
      return st;
    }
    elems.push_back(std::move(e));
  }
  if (!r.done()) {
    return Errorf("pg binary: %d bytes after the last array element", r.remaining());
  }
  if (ndim == 0) {
    out += "[]";
    return OkStatus();
  }
  // Lay the flat elements out dimension by dimension.
  size_t next = 0;
  // Recursion goes through the self parameter. Dims {2, 3} give [[e0,e1,e2],[e3,e4,e5]], and a
  // zero dimension gives empty brackets.
  auto nest = [&](auto& self, int32_t dim) -> void {
    out += '[';
    for (int32_t i = 0; i < dims[dim]; ++i) {
      if (i != 0) {
        out += ',';
      }
      if (dim + 1 == ndim) {
        out += elems[next++];
      } else {
        self(self, dim + 1);
      }
    }
    out += ']';
  };
  nest(nest, 0);
  return OkStatus();
}

Status AppendRowJSON(std::string& out, std::string_view d, int depth) {
  auto fields = DecodeFields(d);
  if (!fields.ok()) {
    return fields.error();
  }
  out += '{';
  for (size_t i = 0; i < fields->size(); ++i) {
    if (i != 0) {
      out += ',';
    }
    // Keys are 1-based: the first field is "f1".
    AppendJSONString(out, "f" + std::to_string(i + 1));
    out += ':';
    const Field& f = (*fields)[i];
    if (f.null) {
      out += "null";
    } else if (Status st = AppendValueJSON(out, f.oid, f.data, depth + 1); !st.ok()) {
      return st;
    }
  }
  out += '}';
  return OkStatus();
}

Status AppendValueJSON(std::string& out, uint32_t oid, std::string_view d, int depth) {
  if (depth > kMaxDepth) {
    return Error("pg binary: values nested too deeply");
  }
  switch (oid) {
    case kBool:
      if (d.size() != 1) {
        return WrongSize(oid, d.size());
      }
      // Any nonzero byte reads as true.
      out += d[0] != 0 ? "true" : "false";
      return OkStatus();
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      size_t want = oid == kInt2 ? 2 : oid == kInt8 ? 8 : 4;
      if (d.size() != want) {
        return WrongSize(oid, d.size());
      }
      uint64_t u = BigEndian(d);
      if (oid == kOid) {
        out += std::to_string(u);
        return OkStatus();
      }
      // The value is sign-extended by width, so int2 bytes FF FE give -2; OIDs above stay
      // unsigned.
      int64_t v = want == 2   ? static_cast<int16_t>(u)
                  : want == 4 ? static_cast<int32_t>(u)
                              : static_cast<int64_t>(u);
      out += std::to_string(v);
      return OkStatus();
    }
    case kFloat4:
    case kFloat8: {
      double v = 0;
      if (oid == kFloat4) {
        if (d.size() != 4) {
          return WrongSize(oid, d.size());
        }
        // A float4 is widened to double before it is written.
        v = std::bit_cast<float>(static_cast<uint32_t>(BigEndian(d)));
      } else {
        if (d.size() != 8) {
          return WrongSize(oid, d.size());
        }
        v = std::bit_cast<double>(BigEndian(d));
      }
      // NaN and the infinities have no JSON form, so they fail here.
      if (!AppendFloatJSON(out, v)) {
        return Errorf("pg binary: float value %v has no JSON form", v);
      }
      return OkStatus();
    }
    case kTimestamp:
    case kTimestamptz:
      if (d.size() != 8) {
        return WrongSize(oid, d.size());
      }
      // Both timestamp types arrive as microseconds from the 2000 epoch and render the same way.
      AppendTimestamp(out, static_cast<int64_t>(BigEndian(d)));
      return OkStatus();
    case kDate:
      if (d.size() != 4) {
        return WrongSize(oid, d.size());
      }
      AppendDate(out, static_cast<int32_t>(BigEndian(d)));
      return OkStatus();
    case kUUID: {
      if (d.size() != 16) {
        return WrongSize(oid, d.size());
      }
      // The 32 hex characters are grouped 8-4-4-4-12.
      std::string hex = HexLower(d);
      AppendJSONString(out, hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) +
                                "-" + hex.substr(16, 4) + "-" + hex.substr(20));
      return OkStatus();
    }
    case kBytea: {
      // Four output characters per three input bytes, rounded up, plus the NUL that
      // EVP_EncodeBlock writes; 4 bytes need 8 + 1. The resize drops the NUL.
      std::string b64(4 * ((d.size() + 2) / 3) + 1, '\0');
      int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                              reinterpret_cast<const unsigned char*>(d.data()),
                              static_cast<int>(d.size()));
      b64.resize(static_cast<size_t>(n));
      AppendJSONString(out, b64);
      return OkStatus();
    }
    case kJSON:
    case kJSONB: {
      std::string_view text = d;
      if (oid == kJSONB) {
        // A binary jsonb value starts with a version byte, and only version 1 is read.
        if (text.empty() || text[0] != 1) {
          return Error("pg binary: unknown jsonb version");
        }
        text.remove_prefix(1);
      }
      // Parsed and written back compact, so that only one whole JSON value goes in.
      simdjson::dom::parser parser;
      simdjson::dom::element doc;
      // The true flag lets simdjson copy the unpadded input into a padded buffer.
      if (auto err = parser.parse(text.data(), text.size(), true).get(doc); err) {
        return Errorf("pg binary: json value: %s", simdjson::error_message(err));
      }
      out += simdjson::minify(doc);
      return OkStatus();
    }
    case kRecord:
      // The nested row's fields are decoded at depth + 1 by AppendRowJSON.
      return AppendRowJSON(out, d, depth);
    default:
      break;
  }
  // Array types: the binary form says so itself only through its header, so the well-known
  // array OIDs are recognised by number.
  switch (oid) {
    // Element-type, text and record arrays all go to the one array decoder.
    case 1000:  // bool[]
    case 1001:  // bytea[]
    case 1005:  // int2[]
    case 1007:  // int4[]
    case 1009:  // text[]
    case 1014:  // bpchar[]
    case 1015:  // varchar[]
    case 1016:  // int8[]
    case 1021:  // float4[]
    case 1022:  // float8[]
    case 1115:  // timestamp[]
    case 1182:  // date[]
    case 1185:  // timestamptz[]
    case 199:   // json[]
    case 2287:  // record[]
    case 2951:  // uuid[]
    case 3807:  // jsonb[]
      return AppendArrayJSON(out, d, depth);
    default:
      break;
  }
  // Texts, and types this decoder does not know (enumerations send their label).
  AppendJSONString(out, d);
  return OkStatus();
}

}  // namespace

Result<std::vector<Field>> DecodeComposite(std::string_view bytes) { return DecodeFields(bytes); }

Status AppendFieldJSON(std::string& out, const Field& f) {
  if (f.null) {
    out += "null";
    return OkStatus();
  }
  // Top-level fields start at depth 0.
  return AppendValueJSON(out, f.oid, f.data, 0);
}

Result<std::string> CompositeToJSON(std::string_view bytes, const std::vector<std::string>& names) {
  auto fields = DecodeComposite(bytes);
  if (!fields.ok()) {
    return fields.error();
  }
  // Fields beyond the given names are dropped; having fewer fields than names is an error.
  if (fields->size() < names.size()) {
    return Errorf("pg binary: row of %d fields, %d expected", fields->size(), names.size());
  }
  std::string out = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      out += ',';
    }
    AppendJSONString(out, names[i]);
    out += ':';
    if (Status st = AppendFieldJSON(out, (*fields)[i]); !st.ok()) {
      return st.error();
    }
  }
  out += '}';
  return out;
}

}  // namespace helmix::ds::pg
