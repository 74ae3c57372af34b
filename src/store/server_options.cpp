/*
 * Converts the server options record to and from its flat JSON object. One function, VisitFields,
 * pairs each key with its field, and both directions walk that list: encoding picks a ToJson
 * overload by the field's type, decoding looks the key up and picks a FromJson overload. A new
 * field therefore needs one line in the list, plus an overload pair if its type is new. The order
 * of the list is the order of the keys in the output, because ordered_json keeps insertion order.
 */
#include "store/server_options.h"

#include <nlohmann/json.hpp>

#include "store/record_format.h"

namespace msup::store {
namespace {

using nlohmann::ordered_json;

// Every JSON member of the record, in file order. `f` is called as f(key, field).
template <class Config, class F>
void VisitFields(Config& c, F&& f) {
  // AssettoCorsaServerConfig
  f("Name", c.Name);
  f("Password", c.Password);
  f("AdminPassword", c.AdminPassword);
  f("SpectatorPassword", c.SpectatorPassword);
  f("SpectatorIsAdmin", c.SpectatorIsAdmin);
  f("UPnP", c.UPnP);
  f("BindAddress", c.BindAddress);
  f("UDPPort", c.UDPPort);
  f("TCPPort", c.TCPPort);
  f("HTTPPort", c.HTTPPort);
  // Unlike UPnP above, this is a BoolNumber, so its JSON value is a number such as 1; true or
  // false in its place fails to decode.
  f("RegisterToLobby", c.RegisterToLobby);
  f("UDPPluginLocalPort", c.UDPPluginLocalPort);
  f("UDPPluginAddress", c.UDPPluginAddress);
  f("ClientSendIntervalInHertz", c.ClientSendIntervalInHertz);
  f("KickQuorum", c.KickQuorum);
  f("VotingQuorum", c.VotingQuorum);
  f("VoteDuration", c.VoteDuration);
  f("BlacklistMode", c.BlacklistMode);
  f("NumberOfThreads", c.NumberOfThreads);
  f("NetworkOptimisation", c.NetworkOptimisation);
  f("NetworkOptimisationGroupSize", c.NetworkOptimisationGroupSize);
  f("WelcomeMessage", c.WelcomeMessage);
  f("PingLimit", c.PingLimit);
  f("PingLimitDuration", c.PingLimitDuration);
  f("PingLimitBlockListMode", c.PingLimitBlockListMode);
  f("SendBufferSize", c.SendBufferSize);
  f("ReceiveBufferSize", c.ReceiveBufferSize);
  f("SleepTime", c.SleepTime);
  // TallyConfig
  f("EnableTally", c.EnableTally);
  f("TallyAccountID", c.TallyAccountID);
  f("TallyAPIKey", c.TallyAPIKey);
  // ServerNameConfig
  f("ShowRaceNameInServerLobby", c.ShowRaceNameInServerLobby);
  f("ServerNameTemplate", c.ServerNameTemplate);
  // ThemeConfig
  f("ThemeType", c.ThemeType);
  f("CustomCSS", c.CustomCSS);
  f("OGImage", c.OGImage);
  f("Favicon", c.Favicon);
  f("DarkTheme", c.DarkTheme);
  // ContentManagerIntegrationConfig
  f("EnableContentManagerWrapper", c.EnableContentManagerWrapper);
  f("LoadingImageURL", c.LoadingImageURL);
  f("RenderContentManagerWrapperMessageAsBBCode", c.RenderContentManagerWrapperMessageAsBBCode);
  f("ShowContentManagerJoinLink", c.ShowContentManagerJoinLink);
  f("ContentManagerIPOverride", c.ContentManagerIPOverride);
  f("ContentManagerWrapperContentRequiresPassword", c.ContentManagerWrapperContentRequiresPassword);
  f("EnableExtraCustomShadersPatchOptions", c.EnableExtraCustomShadersPatchOptions);
  f("UseGeoIPLocationData", c.UseGeoIPLocationData);
  f("ContentManagerWrapperPort", c.ContentManagerWrapperPort);
  // LiveTimingsConfig
  f("CalculateSectorMarkings", c.CalculateSectorMarkings);
  f("LiveTimingsHideStoredTimes", c.LiveTimingsHideStoredTimes);
  f("NumStoredTimesPerPage", c.NumStoredTimesPerPage);
  f("HideCollisionPopups", c.HideCollisionPopups);
  f("BlockCrossOriginLiveTimingsRequests", c.BlockCrossOriginLiveTimingsRequests);
  f("ChatFilter", c.ChatFilter);
  // Becomes a nested object, {"IFrames": {"LiveTimingsIFrame": [...]}}, not a list directly under
  // the key.
  f("IFrames", c.IFrames);
  // ResultsServerConfig
  f("UseShortenedDriverNames", c.UseShortenedDriverNames);
  f("FallBackResultsSorting", c.FallBackResultsSorting);
  f("GenerateGUIDFromName", c.GenerateGUIDFromName);
  f("UseMPH", c.UseMPH);
  // MiscellaneousConfig
  f("PreventWebCrawlers", c.PreventWebCrawlers);
  f("RestartEventOnRacedeskLaunch", c.RestartEventOnRacedeskLaunch);
  f("LogACServerOutputToFile", c.LogACServerOutputToFile);
  f("NumberOfACServerLogsToKeep", c.NumberOfACServerLogsToKeep);
  f("CustomAnalyticsTrackingCode", c.CustomAnalyticsTrackingCode);
  f("CalendarDefaultView", c.CalendarDefaultView);
  f("ShowWikiGuideLinks", c.ShowWikiGuideLinks);
  f("OpenWeatherMapAPIKey", c.OpenWeatherMapAPIKey);
  // DiscordIntegrationConfig
  f("DiscordEnabled", c.DiscordEnabled);
  // The key and the field name differ here. Stored values are found by the key, so the field can
  // be renamed freely, but under a changed key existing values would no longer be read.
  f("DiscordAPIToken", c.DiscordBotToken);
  f("DiscordChannelID", c.DiscordChannelID);
  f("DiscordRoleID", c.DiscordRoleID);
  // An unset list is written as null and an empty one as [], so the two stay distinct after a
  // round trip.
  f("DiscordNotifyOn", c.DiscordNotifyOn);
  f("DiscordAlertOn", c.DiscordAlertOn);
  f("NotificationReminderTimer", c.NotificationReminderTimer);
  f("NotificationReminderTimers", c.NotificationReminderTimers);
  f("DiscordRoleCommandsHeading", c.DiscordRoleCommandsHeading);
  f("DiscordRoleCommands", c.DiscordRoleCommands);
  f("DiscordRoleCommand", c.DiscordRoleCommand);
  f("ShowPasswordInNotifications", c.ShowPasswordInNotifications);
  f("NotifyWhenScheduled", c.NotifyWhenScheduled);
  // ExperimentalConfig
  f("WarningParagraph", c.WarningParagraph);
  f("AddRandomnessToRaceStart", c.AddRandomnessToRaceStart);
  f("ResetEventWhenEmpty", c.ResetEventWhenEmpty);
  // The record's own fields; ServerID is not part of the JSON form.
  f("ContentManagerWelcomeMessage", c.ContentManagerWelcomeMessage);
  f("ServerJoinMessage", c.ServerJoinMessage);
  f("DiscordNotificationTitle", c.DiscordNotificationTitle);
  f("DiscordNotificationMessage", c.DiscordNotificationMessage);
  f("DiscordNotificationImage", c.DiscordNotificationImage);
  f("DiscordDriverJoinedMessage", c.DiscordDriverJoinedMessage);
  f("ForbiddenDriverNames", c.ForbiddenDriverNames);
  f("ShowEventDetailsPopup", c.ShowEventDetailsPopup);
}

// Encoding of each value form.
ordered_json ToJson(const std::string& v) { return v; }
ordered_json ToJson(int64_t v) { return v; }
ordered_json ToJson(bool v) { return v; }
// Writes the raw number, so a stored 7 comes back as 7 although IsOn treats it as off.
ordered_json ToJson(BoolNumber v) { return v.value; }
ordered_json ToJson(BlockListMode v) { return static_cast<int64_t>(v); }
ordered_json ToJson(CalendarDefaultView v) { return static_cast<int64_t>(v); }

ordered_json ToJson(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  // Starting from array() matters for an empty list: a default ordered_json is null and would stay
  // null without a push_back.
  ordered_json out = ordered_json::array();
  for (const auto& s : *v) out.push_back(s);
  return out;
}

// Shared by the two nested list types. An absent list gives null, and an absent element gives null
// at its own position, so the list keeps its length: two entries with a gap between them encode as
// [x, null, y].
template <class T, class Encode>
ordered_json ListToJson(const std::optional<std::vector<std::optional<T>>>& list, Encode encode) {
  if (!list) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& element : *list) out.push_back(element ? encode(*element) : ordered_json());
  return out;
}

ordered_json ToJson(const LiveTimingsIFrames& v) {
  ordered_json out = ordered_json::object();
  out["LiveTimingsIFrame"] = ListToJson(v.LiveTimingsIFrame, [](const LiveTimingsIFrame& f) {
    return ordered_json{{"Link", f.Link}};
  });
  return out;
}

ordered_json ToJson(const DiscordRoleCommands& v) {
  ordered_json out = ordered_json::object();
  out["DiscordRoleCommand"] = ListToJson(v.DiscordRoleCommand, [](const DiscordRoleCommand& c) {
    return ordered_json{{"Command", c.Command}, {"RoleID", c.RoleID}};
  });
  return out;
}

// Decoding of each value form. A null value leaves the field as it is, like a missing member.
Result<> Mismatch(const char* expected) { return Error::Format("expected {}", expected); }

// Kinds are not converted: the number 42 for a text field is an error, not "42".
Result<> FromJson(const ordered_json& j, std::string& out) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Mismatch("a string");
  out = j.get<std::string>();
  return Ok();
}

Result<> FromJson(const ordered_json& j, int64_t& out) {
  if (j.is_null()) return Ok();
  // Must come before the is_number_integer test, which is also true for unsigned values. The
  // parser stores non-negative integers as unsigned, so a port such as 9600 takes this branch and
  // negative numbers take the one below.
  if (j.is_number_unsigned()) {
    // Guards the cast: 9223372036854775807 passes, while 9223372036854775808 would not fit and is
    // refused.
    if (j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Mismatch("a 64-bit integer");
    out = static_cast<int64_t>(j.get<uint64_t>());
    return Ok();
  }
  // Floating-point numbers are refused even when whole, so 20.0 fails.
  if (!j.is_number_integer()) return Mismatch("an integer");
  out = j.get<int64_t>();
  return Ok();
}

Result<> FromJson(const ordered_json& j, bool& out) {
  if (j.is_null()) return Ok();
  if (!j.is_boolean()) return Mismatch("true or false");
  out = j.get<bool>();
  return Ok();
}

Result<> FromJson(const ordered_json& j, BoolNumber& out) { return FromJson(j, out.value); }

template <class Enum>
Result<> FromJsonEnum(const ordered_json& j, Enum& out) {
  // Starts from the current value so that a null, which FromJson skips, writes the same mode back.
  int64_t value = static_cast<int64_t>(out);
  if (auto r = FromJson(j, value); !r) return r;
  // The enums have int64_t as their fixed underlying type, so any number fits and is encoded again
  // unchanged.
  out = static_cast<Enum>(value);
  return Ok();
}
Result<> FromJson(const ordered_json& j, BlockListMode& out) { return FromJsonEnum(j, out); }
Result<> FromJson(const ordered_json& j, CalendarDefaultView& out) { return FromJsonEnum(j, out); }

Result<> FromJson(const ordered_json& j, std::optional<std::vector<std::string>>& out) {
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Mismatch("an array");
  std::vector<std::string> list;
  for (const auto& element : j) {
    // A null element leaves this string empty and is added as "", so ["a", null] decodes to two
    // entries, the second one empty.
    std::string s;
    if (auto r = FromJson(element, s); !r) return r;
    list.push_back(std::move(s));
  }
  // Assigned only after the whole list has decoded; a failure part way leaves the caller's list as
  // it was.
  out = std::move(list);
  return Ok();
}

// Reads {"<list_key>": null | [object | null, ...]}; `decode` fills one element from an object.
template <class T, class Decode>
Result<> ListFromJson(const ordered_json& j, const char* list_key,
                      std::optional<std::vector<std::optional<T>>>& out, Decode decode) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Mismatch("an object");
  const ordered_json* list = FindMember(j, list_key);
  // Leaves the list as it is, so in a fresh record both {} and a null list give an absent list,
  // while [] gives an empty one.
  if (list == nullptr || list->is_null()) return Ok();
  if (!list->is_array()) return Mismatch("an array");
  std::vector<std::optional<T>> elements;
  for (const auto& element : *list) {
    if (element.is_null()) {
      elements.emplace_back();
      continue;
    }
    if (!element.is_object()) return Mismatch("an object");
    // A new value for each element, so members missing from one object read as empty and do not
    // carry over from the element before.
    T value;
    if (auto r = decode(element, value); !r) return r;
    elements.emplace_back(std::move(value));
  }
  out = std::move(elements);
  return Ok();
}

Result<> FromJson(const ordered_json& j, LiveTimingsIFrames& out) {
  return ListFromJson(j, "LiveTimingsIFrame", out.LiveTimingsIFrame,
                      [](const ordered_json& e, LiveTimingsIFrame& f) -> Result<> {
                        if (const ordered_json* link = FindMember(e, "Link")) {
                          return FromJson(*link, f.Link);
                        }
                        return Ok();
                      });
}

Result<> FromJson(const ordered_json& j, DiscordRoleCommands& out) {
  return ListFromJson(j, "DiscordRoleCommand", out.DiscordRoleCommand,
                      [](const ordered_json& e, DiscordRoleCommand& c) -> Result<> {
                        if (const ordered_json* command = FindMember(e, "Command")) {
                          if (auto r = FromJson(*command, c.Command); !r) return r;
                        }
                        if (const ordered_json* role = FindMember(e, "RoleID")) {
                          return FromJson(*role, c.RoleID);
                        }
                        return Ok();
                      });
}

}  // namespace

// Compares exact text: "On", "true" and an empty value all give 0.
BoolNumber BoolNumber::FromForm(std::string_view form_value) {
  return BoolNumber{form_value == "on" || form_value == "1" ? 1 : 0};
}

ordered_json EncodeServerOptions(const GlobalServerConfig& options) {
  ordered_json out = ordered_json::object();
  VisitFields(options, [&out](const char* key, const auto& field) { out[key] = ToJson(field); });
  return out;
}

// A null document succeeds with the zero record, while an array or a plain value is an error.
Result<GlobalServerConfig> DecodeServerOptions(const ordered_json& json) {
  GlobalServerConfig options;
  if (json.is_null()) return options;
  if (!json.is_object()) return Error::Format("cannot decode server options: expected an object");
  Result<> failure = Ok();
  VisitFields(options, [&](const char* key, auto& field) {
    // VisitFields cannot be stopped, so after the first failure the remaining calls do nothing.
    // The error kept is the first in list order, not in the order of the keys in the input.
    if (!failure) return;
    const ordered_json* member = FindMember(json, key);
    if (member == nullptr) return;
    if (auto r = FromJson(*member, field); !r) {
      failure =
          Error::Format("cannot decode server options member {}: {}", key, r.error().message());
    }
  });
  // The partly filled record is dropped here; callers get a complete record or an error.
  if (!failure) return failure.error();
  return options;
}

}  // namespace msup::store
