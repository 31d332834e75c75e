// The six ISO 8583 field types behind one interface. Each packs its value for a field description
// (value encoding, length-head encoding, defined length, -1 when none) and loads it back from the
// bytes at the field's start. Errors are plain texts; a read beyond the data's end or a character
// that cannot be packed as BCD throws a Fault, which the message and parser boundaries catch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "cvnlib/iso8583/encoding.hpp"

namespace cvnlib::iso8583 {

class Iso8583Type {
 public:
  virtual ~Iso8583Type() = default;
  // The packed field (length head, then value) in `out`, which is replaced.
  virtual Error Bytes(int encoder, int lenEncoder, int length, ByteString& out) = 0;
  virtual ByteString GetBytes() const = 0;
  virtual std::string GetValue() const = 0;
  virtual bool IsEmpty() const = 0;
  // Reads the field from `raw` (the bytes from its start to the end of the message) and sets
  // `consumed` to the bytes it took.
  virtual Error Load(std::span<const uint8_t> raw, int encoder, int lenEncoder, int length,
                     size_t& consumed) = 0;
};

// Fixed length digits, left-padded with "0".
class Numeric final : public Iso8583Type {
 public:
  Numeric() = default;
  explicit Numeric(std::string value) : Value(std::move(value)) {}
  Error Bytes(int encoder, int lenEncoder, int length, ByteString& out) override;
  ByteString GetBytes() const override { return ByteString(Value.begin(), Value.end()); }
  std::string GetValue() const override { return Value; }
  bool IsEmpty() const override { return Value.empty(); }
  Error Load(std::span<const uint8_t> raw, int encoder, int lenEncoder, int length,
             size_t& consumed) override;

  std::string Value;
};

// Fixed length text, left-padded with spaces; always ASCII, whatever the description says.
class Alphanumeric final : public Iso8583Type {
 public:
  Alphanumeric() = default;
  explicit Alphanumeric(std::string value) : Value(std::move(value)) {}
  Error Bytes(int encoder, int lenEncoder, int length, ByteString& out) override;
  ByteString GetBytes() const override { return ByteString(Value.begin(), Value.end()); }
  std::string GetValue() const override { return Value; }
  bool IsEmpty() const override { return Value.empty(); }
  Error Load(std::span<const uint8_t> raw, int encoder, int lenEncoder, int length,
             size_t& consumed) override;

  std::string Value;
};

// Fixed length raw bytes, right-padded with zero bytes to FixLen, or to the defined length when
// FixLen is -1. Made for packing it starts at -1; loading sets it to the defined length.
class Binary final : public Iso8583Type {
 public:
  Binary() = default;
  explicit Binary(ByteString value) : Value(std::move(value)) {}
  Error Bytes(int encoder, int lenEncoder, int length, ByteString& out) override;
  ByteString GetBytes() const override { return Value; }
  std::string GetValue() const override { return Unpack(Value); }
  bool IsEmpty() const override { return Value.empty(); }
  Error Load(std::span<const uint8_t> raw, int encoder, int lenEncoder, int length,
             size_t& consumed) override;

  ByteString Value;
  int FixLen = -1;
};

// Variable digits behind a two-digit length head; Len is the count last packed or loaded.
class Llnumeric final : public Iso8583Type {
 public:
  Llnumeric() = default;
  explicit Llnumeric(std::string value) : Value(std::move(value)) {}
  Error Bytes(int encoder, int lenEncoder, int length, ByteString& out) override;
  ByteString GetBytes() const override { return ByteString(Value.begin(), Value.end()); }
  std::string GetValue() const override { return Value; }
  bool IsEmpty() const override { return Value.empty(); }
  Error Load(std::span<const uint8_t> raw, int encoder, int lenEncoder, int length,
             size_t& consumed) override;

  std::string Value;
  int Len = 0;
};

// Variable raw bytes behind a three-digit length head; the value encoding must be ASCII.
class Lllvar final : public Iso8583Type {
 public:
  Lllvar() = default;
  explicit Lllvar(ByteString value) : Value(std::move(value)) {}
  Error Bytes(int encoder, int lenEncoder, int length, ByteString& out) override;
  ByteString GetBytes() const override { return Value; }
  std::string GetValue() const override { return Unpack(Value); }
  bool IsEmpty() const override { return Value.empty(); }
  Error Load(std::span<const uint8_t> raw, int encoder, int lenEncoder, int length,
             size_t& consumed) override;
  size_t Size() const { return Value.size(); }

  ByteString Value;
};

// Variable digits behind a three-digit length head.
class Lllnumeric final : public Iso8583Type {
 public:
  Lllnumeric() = default;
  explicit Lllnumeric(std::string value) : Value(std::move(value)) {}
  Error Bytes(int encoder, int lenEncoder, int length, ByteString& out) override;
  ByteString GetBytes() const override { return ByteString(Value.begin(), Value.end()); }
  std::string GetValue() const override { return Value; }
  bool IsEmpty() const override { return Value.empty(); }
  Error Load(std::span<const uint8_t> raw, int encoder, int lenEncoder, int length,
             size_t& consumed) override;

  std::string Value;
};

// The new empty object that a parse gives each member before loading it (a Binary's FixLen is 0
// until it is loaded).
template <class F>
F EmptyField() {
  return F();
}
template <>
inline Binary EmptyField<Binary>() {
  Binary b;
  b.FixLen = 0;
  return b;
}

}  // namespace cvnlib::iso8583
