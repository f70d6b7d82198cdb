// What the line chat prints around the conversation, as its tests expect it.
#pragma once

#include <string>

namespace qelvo::testing::chat_texts {

inline const std::string kPrompt = "你 > ";
inline const std::string kHelp =
    "可用指令：\n  /help  顯示這份說明\n  /me    顯示自己的完整地址\n"
    "  /quit  離開聊天，回到主選單\n  /exit  離開整個程式\n";
// The same in `qelvo chat`, where there is no menu to go back to.
inline const std::string kStandaloneHelp =
    "可用指令：\n  /help  顯示這份說明\n  /me    顯示自己的完整地址\n"
    "  /quit  結束聊天\n  /exit  結束聊天\n";

// An address as the chat shows a sender who is not a contact.
inline std::string short_of(const std::string& a) {
  return a.substr(0, 10) + "…" + a.substr(a.size() - 5);
}

// The header with which a chat with `name` opens, up to the first prompt.
inline std::string header(const std::string& name) {
  return "\n════════ 與 " + name +
         " 聊天 ════════\n輸入訊息後按 Enter 送出。指令：/help  /me  /quit  /exit\n"
         "────────────────────────────\n" +
         kPrompt;
}

}  // namespace qelvo::testing::chat_texts
