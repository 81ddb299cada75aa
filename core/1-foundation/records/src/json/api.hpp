#pragma once
// Definitions behind parse<T>, from_value<T> and write<T>; record sources instantiate them
// with QUORALIN_RECORD_IO for each record type.
#include <quoralin/records/json.hpp>

#include "value_io.hpp"

namespace quoralin::records {

template <typename T>
Result<T> parse(std::string_view input, const ReadRules& rules) {
    json_detail::Reader r(input, rules);
    T out{};
    if (!json_detail::ValueIO<T>::read(r, out) || !r.finish()) return fail(json_detail::read_failure(r, input, rules));
    return out;
}

template <typename T>
Result<T> from_value(const Value& value) {
    json_detail::ValueCtx ctx;
    T out{};
    if (!json_detail::ValueIO<T>::convert(value, out, ctx)) return fail(std::move(ctx.message));
    return out;
}

template <typename T>
Result<std::string> write(const T& record) {
    json_detail::Writer w;
    json_detail::ValueIO<T>::write(w, record);
    if (w.bad_text()) return fail("text is not valid UTF-8");
    return w.take();
}

}  // namespace quoralin::records

// Reading only, for a record written elsewhere by its own writer.
#define QUORALIN_RECORD_READ(T) \
    template ::quoralin::Result<T> quoralin::records::parse<T>(std::string_view, const ReadRules&)

#define QUORALIN_RECORD_IO(T)                                                   \
    QUORALIN_RECORD_READ(T);                                                    \
    template ::quoralin::Result<T> quoralin::records::from_value<T>(const Value&); \
    template ::quoralin::Result<std::string> quoralin::records::write<T>(const T&)
