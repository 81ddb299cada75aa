#pragma once
// The data folder the window tests open: chats with the texts people really send.
#include <filesystem>
#include <string>

#include <quoralin/result.hpp>

namespace quoralin::testing {

// Titles of the chats the tests open, as the list shows them.
inline const std::string kRichChat = "Борис Петров";
inline const std::string kGroupChat = "Проект «Орвик»";
inline const std::string kLongChat = "Длинная переписка";
inline constexpr int kLongChatMessages = 10'000;

// Seeds `folder` (LOCALAPPDATA/Quoralin) with the account, the session and the chats; answers
// the key that opens its crypto state in `pickle_key_hex`.
Status seed_window_folder(const std::filesystem::path& folder, std::string& pickle_key_hex);

}  // namespace quoralin::testing
