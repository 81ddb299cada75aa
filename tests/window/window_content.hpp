#pragma once
// The data folder the window tests open: chats with the texts people really send.
#include <filesystem>
#include <string>

#include <quoralin/common/result.hpp>

namespace quoralin::testing {

// Titles of the chats the tests open, as the list shows them.
inline const std::string kRichChat = "Борис Петров";
inline const std::string kGroupChat = "Проект «Орвик»";
inline const std::string kLongChat = "Длинная переписка";
// The long chat's length: 10,000 by default, as a long-used client holds; the test suite seeds a
// shorter one, enough pages for every paging check at a fraction of the time.
inline constexpr int kDefaultLongChatMessages = 10'000;

// Seeds `folder` (LOCALAPPDATA/Quoralin) with the account, the session and the chats; answers
// the key that opens its crypto state in `pickle_key_hex`.
Status seed_window_folder(const std::filesystem::path& folder, std::string& pickle_key_hex,
                          int long_chat_messages = kDefaultLongChatMessages);

}  // namespace quoralin::testing
