#pragma once
// What a person reads of the backend's texts, in the window's language. The backend keeps
// making its texts in Russian (the window and the core compare some of them, and stored rows
// hold them); the window shows each through this catalogue, so a switch of language re-renders
// what is already on screen.
#include <QString>
#include <string>
#include <string_view>

namespace quoralin::backend {

// `text` in `language` ("ru" or "en"): a whole known text, a known head and its detail after
// ": " (heads nest), a text with slots, or parts joined by " · ". What the catalogue does not
// know (what a person typed, a system's own words) comes back as it is.
std::string render_text(std::string_view text, std::string_view language);
QString render_text(const QString& text, const QString& language);

}  // namespace quoralin::backend
