// Recovery Kit keys and the copies of the master key wrapped under them.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <cstring>
#include <limits>

#include "ids/encoding.h"
#include "ids/ids.h"
#include "keys/crypto.h"
#include "keys/keys.h"

namespace tallowmere::keys {
namespace {

constexpr size_t kGroupLength = 4;
constexpr size_t kSaltSize = 16;
// 12 + 16 = 28 bytes, the size of a sealed empty value. A copy of exactly 28 bytes passes this
// limit and is left to the later checks in Unwrap.
constexpr size_t kMinWrappedSize = kNonceSize + kTagSize;

// The view borrows the bytes, so the array must outlive it.
std::string_view AsText(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The field names must stay the ones DecodeParams looks up: a name it does not find is skipped
// without an error.
std::string ParamsJSON(const KDFParams& p) {
  return fmt::format(R"({{"memory_kib":{},"time":{},"threads":{}}})", p.memory_kib, p.time, unsigned{p.threads});
}

Error ParamsError(std::string_view detail) { return Error(ErrKdfParams).WithDetail(detail); }

// Reads one unsigned field of the cost object into `out`, when present.
template <typename T>
Status ReadField(const boost::json::object& object, std::string_view name, T& out) {
  const boost::json::value* v = object.if_contains(name);
  if (!v) return {};
  uint64_t n = 0;
  // Boost.JSON yields int64 for an integer that fits it and uint64 only above that, so a plain 64
  // takes the second branch. -1 and 1.5 match neither.
  if (v->is_uint64()) {
    n = v->as_uint64();
  } else if (v->is_int64() && v->as_int64() >= 0) {
    n = static_cast<uint64_t>(v->as_int64());
  } else {
    return Fail(ParamsError(fmt::format("{} is not an unsigned integer", name)));
  }
  // Checked before the cast, which would wrap: 256 threads would become 0 in a uint8_t.
  if (n > std::numeric_limits<T>::max()) return Fail(ParamsError(fmt::format("{} is out of range", name)));
  out = static_cast<T>(n);
  return {};
}

// Decodes the stored cost JSON over `params`, keeping fields it lacks.
Status DecodeParams(std::string_view json, KDFParams& params) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(json, ec);
  if (ec) return Fail(ParamsError(ec.message()));
  if (!value.is_object()) return Fail(ParamsError("not a JSON object"));
  const boost::json::object& object = value.get_object();
  // A failure here or below leaves earlier fields already overwritten, so the caller must drop
  // `params` on error.
  TRY(ReadField(object, "memory_kib", params.memory_kib));
  TRY(ReadField(object, "time", params.time));
  TRY(ReadField(object, "threads", params.threads));
  return {};
}

}  // namespace

std::string FormatRecoveryKey(const RecoveryKeyBytes& bytes) {
  std::string symbols = ids::Base32(AsText(bytes));
  std::string out;
  // 20 bytes are 160 bits, or 32 symbols of 5 bits: eight full groups and no padding.
  for (size_t i = 0; i < symbols.size(); i += kGroupLength) {
    if (i > 0) out += '-';
    out += symbols.substr(i, kGroupLength);
  }
  return out;
}

Result<RecoveryKeyBytes> ParseRecoveryKey(std::string_view text) {
  std::string symbols;
  for (char c : text) {
    // Separators are skipped wherever they stand, so the grouping itself is not checked.
    if (c == '-' || c == ' ' || c == '\t') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Digits a reader may type for the letters they look like.
    if (c == '0') c = 'O';
    // Base32 uses only the digits 2 to 7, so replacing 0, 1 and 8 cannot alter a correctly typed
    // key.
    if (c == '1') c = 'I';
    if (c == '8') c = 'B';
    symbols += c;
  }
  std::optional<std::string> decoded = ids::DecodeBase32(symbols);
  RecoveryKeyBytes out;
  // The size must match before the copy, which reads exactly 20 bytes.
  if (!decoded || decoded->size() != out.size()) return Fail(ErrBadRecoveryKey);
  std::memcpy(out.data(), decoded->data(), out.size());
  return out;
}

Result<RecoveryKey> NewRecoveryKey() {
  std::string random = ids::RandomBytes(RecoveryKeyBytes().size());
  RecoveryKey key;
  std::memcpy(key.bytes.data(), random.data(), key.bytes.size());
  key.text = FormatRecoveryKey(key.bytes);
  return key;
}

Result<Wrapper> Ring::Wrap(const RecoveryKeyBytes& recovery_key, const KDFParams& params) const {
  // A new salt for each copy gives a different wrapping key even for the same recovery key and
  // cost.
  Wrapper w{.key_id = id_, .salt = ids::RandomBytes(kSaltSize), .params = params, .wrapped = {}, .param_json = {}};
  Key kek = TRY(Argon2id(AsText(recovery_key), w.salt, params));
  std::string nonce = ids::RandomBytes(kNonceSize);
  // The key id is bound in as associated data, so a copy whose key_id was altered no longer opens.
  // The result is 12 + 32 + 16 = 60 bytes.
  w.wrapped = nonce + TRY(Seal(kek, nonce, AsText(master_), id_));
  w.param_json = ParamsJSON(params);
  return w;
}

Result<Ring> Unwrap(const Wrapper& wrapper, const RecoveryKeyBytes& recovery_key) {
  KDFParams params = wrapper.params;
  if (!wrapper.param_json.empty()) TRY(DecodeParams(wrapper.param_json, params));
  // Must precede the split below, since substr(kNonceSize) throws on a view shorter than the
  // nonce.
  if (wrapper.wrapped.size() < kMinWrappedSize) return Fail(ErrMalformedWrapper);
  Key kek = TRY(Argon2id(AsText(recovery_key), wrapper.salt, params));
  std::string_view wrapped = wrapper.wrapped;
  // A wrong recovery key, salt, cost or key id and a damaged copy all fail the same tag check, so
  // they share one error kind.
  std::string master =
      TRY(Open(kek, wrapped.substr(0, kNonceSize), wrapped.substr(kNonceSize), wrapper.key_id, ErrRecoveryMismatch));
  Ring::Master bytes;
  // The tag proves only that the holder of the key sealed this, not that it is a master key, so
  // the sizes are checked before the copy.
  if (master.size() != bytes.size() || wrapper.key_id.size() != kKeyIdLength) return Fail(ErrInvalidMasterMaterial);
  std::memcpy(bytes.data(), master.data(), bytes.size());
  return Ring(wrapper.key_id, bytes);
}

}  // namespace tallowmere::keys
