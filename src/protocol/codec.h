#pragma once
// JSON form of the manager messages.
//
// Encode writes the keys in field order, leaves out the empty values of keys
// that may be omitted, writes "<", ">" and "&" as they are, floats in the
// shortest text that reads back exactly, raw JSON compacted with its number
// texts untouched, and ends with one line feed.
//
// Decode matches keys without regard to letter case (the last matching key
// wins), ignores unknown keys, leaves absent keys empty, and rejects the whole
// message when a value has the wrong JSON type, naming the field.
//
// Encode and Decode are instantiated for every record of messages.h.
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/messages.h"

namespace morvalin::protocol {

template <class T>
base::Result<std::string> Encode(const T& msg);

template <class T>
base::Result<T> Decode(std::string_view bytes);

// DecodeEnvelope reads only the `type` of a message.
inline base::Result<Envelope> DecodeEnvelope(std::string_view bytes) { return Decode<Envelope>(bytes); }

// FormatFloat writes a finite number in its shortest exact text: plain decimal
// from 1e-6 up to 1e21, exponent form ("1e-7", "1e+21") outside that range,
// integral values without a decimal point, negative zero as "-0".
std::string FormatFloat(double v);

// CompactJSON validates a JSON text and removes the white space outside its
// strings; every other byte is kept as it is.
base::Result<std::string> CompactJSON(std::string_view text);

}  // namespace morvalin::protocol
