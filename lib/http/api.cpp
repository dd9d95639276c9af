// What handlers see of the server: header fields, the request body, forms.
#include <algorithm>

#include "http/body.h"
#include "http/exchange.h"
#include "http/form.h"
#include "http/http.h"
#include "http/token.h"

namespace http {

namespace {

// Equal to 10 * 1024 * 1024 bytes; a body of exactly this size is still decoded.
constexpr size_t maxFormBody = 10485760;

}  // namespace

// The first field whose name matches without regard to case wins. An absent field and an empty one
// both give an empty view, so use has to tell them apart.
std::string_view Header::get(std::string_view name) const {
  for (auto& f : fields)
    if (iequals(f.first, name)) return f.second;
  return {};
}

bool Header::has(std::string_view name) const {
  for (auto& f : fields)
    if (iequals(f.first, name)) return true;
  return false;
}

std::string_view RequestFields::get(std::string_view name) const {
  for (auto& f : fields)
    if (iequals(f.first, name)) return f.second;
  return {};
}

bool RequestFields::has(std::string_view name) const {
  for (auto& f : fields)
    if (iequals(f.first, name)) return true;
  return false;
}

void Header::set(std::string name, std::string value) {
  // Removing every match first leaves one value for the name, placed last; it must precede the
  // move, which empties name.
  del(name);
  fields.emplace_back(std::move(name), std::move(value));
}

void Header::del(std::string_view name) {
  fields.erase(
      std::remove_if(fields.begin(), fields.end(), [&](auto& f) { return iequals(f.first, name); }),
      fields.end());
}

// Keys match by exact case, unlike header names, and the first match wins.
std::string_view formValue(const Form& form, std::string_view key) {
  for (auto& [k, v] : form)
    if (k == key) return v;
  return {};
}

size_t readBody(Request& r, char* buffer, size_t size) {
  return readBodyBytes(*r.exchange, buffer, size);
}

bool formReadsBody(const Request& r) {
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return false;
  std::string_view type = r.header.get("Content-Type");
  // Parameters are cut off, so "application/x-www-form-urlencoded; charset=utf-8" still counts as
  // a form.
  type = trim(type.substr(0, type.find(';')));
  if (type.empty()) type = "application/octet-stream";
  return iequals(type, "application/x-www-form-urlencoded");
}

Form parseForm(Request& r) {
  Form query;
  decodeForm(r.rawQuery, query);
  Form form;
  if (formReadsBody(r)) {
    std::string body;
    bool ok = true;
    try {
      char chunk[16384];
      while (body.size() <= maxFormBody) {
        // Reading may go one byte past the limit, which tells a body of 10485761 bytes from one
        // that just fits.
        size_t want = std::min(sizeof chunk, maxFormBody + 1 - body.size());
        size_t n = readBody(r, chunk, want);
        if (!n) break;
        body.append(chunk, n);
      }
    } catch (const std::exception&) {
      // A body cut short is dropped whole, while the query's values are still returned.
      ok = false;
    }
    if (ok && body.size() <= maxFormBody) decodeForm(body, form);  // else "http: POST too large"
  }
  // Body values go before query values, so formValue prefers the body when both hold a key.
  form.insert(form.end(), query.begin(), query.end());
  return form;
}

}  // namespace http
