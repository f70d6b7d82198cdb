/*
 * Turns an error's kind into a fixed Chinese summary and joins that to the error's own filtered
 * message.
 */
#include "app/error_text.h"

#include "base/text.h"

namespace qelvo::app {

// The views point at string literals, so they stay valid for the whole run.
std::string_view error_summary(client::CliError::Kind kind) {
  using Kind = client::CliError::Kind;
  // There is no default label, so a compiler that checks enum switches can report a kind without a
  // case.
  switch (kind) {
    case Kind::Io:
      return "讀寫失敗";
    case Kind::Db:
      return "金庫資料庫錯誤";
    case Kind::Core:
      return "加密工作階段錯誤";
    case Kind::Identity:
      return "身分資料無效";
    case Kind::Proto:
      return "資料格式錯誤";
    case Kind::Relay:
      return "無法與中繼站通訊";
    case Kind::Kdf:
      return "金鑰推導失敗";
    case Kind::Decrypt:
      return "無法解密";
    case Kind::BadPassphrase:
      return "密碼錯誤";
    case Kind::PassphraseMismatch:
      return "兩次輸入的密碼不一致";
    case Kind::NoVault:
      return "找不到身分資料";
    case Kind::VaultExists:
      return "身分資料已存在";
    case Kind::Corrupt:
      return "身分資料已損毀";
    case Kind::RelayRejected:
      return "中繼站拒絕了要求";
    case Kind::UnexpectedReply:
      return "中繼站的回覆無法辨識";
    case Kind::NoHome:
      return "找不到使用者的家目錄";
    case Kind::InvalidAddress:
      return "輸入格式錯誤";
    case Kind::TooLong:
      return "訊息太長";
  }
  // Reached only when no case matched, so the caller still gets printable text.
  return "錯誤";
}

std::string explained(const client::CliError& error) {
  // Only the message is filtered, as the summary is a literal from above; NoVault gives "找不到身分資料："
  // and then the message.
  return std::string(error_summary(error.kind())) + "：" +
         base::neutralize(error.message(), base::Lines::Single);
}

}  // namespace qelvo::app
