/*
 * Holds the ordered table of schema migration names and derives the latest schema version from its
 * length. The table is built at compile time and never changes while the program runs, so both
 * accessors read the same constant data and can be called in any order. A migration has no stored
 * number: its version is its place in the table, counted from one, so the entry at index 0 takes a
 * store to version 1. Removing, inserting or reordering entries would therefore change what the
 * version already recorded in an existing store means, and new entries belong at the end.
 */
#include "store/migrations.h"

#include <array>

namespace msup::store {
namespace {

// Entries without a name keep their place, so every later position keeps its meaning.
constexpr std::array<Migration, 125> kMigrations{{
    {"Add Entrant ID to Championships"},                                                    // 1
    {"Add Admin Account"},                                                                  // 2
    {""},                                                                                   // 3
    {"Add Entrants to Championship Events"},                                                // 4
    {"Add ID to Championship Classes"},                                                     // 5
    {"Enhance Old Championship Results Files"},                                             // 6
    {"Add Result Screen Time"},                                                             // 7
    {""},                                                                                   // 8
    {"Add Pit Box Definition to Entrants"},                                                 // 9
    {"Add Last Seen Version to Accounts"},                                                  // 10
    {"Add Sleep Time 1 to Server Options"},                                                 // 11
    {"Add Persist Open Entrants to Championship"},                                          // 12
    {"Add Theme Choice to Accounts"},                                                       // 13
    {"Add Race Weekend Examples"},                                                          // 14
    {"Add Server Name Template"},                                                           // 15
    {"Add Available Cars to Championship Class"},                                           // 16
    {""},                                                                                   // 17
    {"Change Discord Notification Timer"},                                                  // 18
    {"Add Example Content"},                                                                // 19
    {"Add Server ID to Scheduled Events"},                                                  // 20
    {"Add Loop Server To Custom Race"},                                                     // 21
    {"Amend Championship Class ID Incorrect Values"},                                       // 22
    {"Enable Logging with 5 Logs Kept"},                                                    // 23
    {"Convert Account Group to Server ID Group Map"},                                       // 24
    {""},                                                                                   // 25
    {"Convert Content Manager Description to New Template"},                                // 26
    {"Add Has Seen Intro Popup to Accounts"},                                               // 27
    {"Force Logging with 5 Logs Kept for Hosted Servers"},                                  // 28
    {"Show Event Details Popup On"},                                                        // 29
    {"Add Correct Car Name to Live Timings Data"},                                          // 30
    {"Add Default Tally Gate Options to Championships"},                                    // 31
    {"Add Split Type to Race Weekends"},                                                    // 32
    {"Fix Car Duplication in Race Setups"},                                                 // 33
    {"Add Real Penalty App UDP Port"},                                                      // 34
    {"Add Default Custom Checksums"},                                                       // 35
    {"Migrate Blacklist to Blocklist"},                                                     // 36
    {"Add Default Penalty Options to Custom Races"},                                        // 37
    {"Migrate Championship Practice Weather to Sessions"},                                  // 38
    {"Add DRS and Collisions Default Penalty Options"},                                     // 39
    {"Add Tyres Default Penalty Options"},                                                  // 40
    {""},                                                                                   // 41
    {"Add Default Colours to Championship Classes"},                                        // 42
    {"Allow Duplicate Skin Choices in Championships"},                                      // 43
    {"Set Default Car Update Filtering Group Size"},                                        // 44
    {"Migrate Base64 Encoded Championship Images to Disk"},                                 // 45
    {"Correct Empty Pitlane Details"},                                                      // 46
    {"Set Default Ping Limit Duration"},                                                    // 47
    {"Add Bind Address"},                                                                   // 48
    {"Force Logging with 30 Logs Kept for Hosted"},                                         // 49
    {"Enable BBCode Content Manager Wrapper Rendering"},                                    // 50
    {"Add Driver Swap Penalty Options"},                                                    // 51
    {"Add Discord Notify On Option"},                                                       // 52
    {"Add Content Manager WeatherFX Time Multiplier Unmodified and Correct Multipliers"},   // 53
    {"Update Dark Mode Preferences"},                                                       // 54
    {"Add Discord Enabled Switch"},                                                         // 55
    {"Add Discord Templates"},                                                              // 56
    {"Add Context to Blocklist"},                                                           // 57
    {"Add Results to Discord Message Template"},                                            // 58
    {"Change Solo Qualifying to Visibility Mode"},                                          // 59
    {"Add Sol Time Multiplier Change Migration"},                                           // 60
    {"Add Real Penalty Patreon Options 1"},                                                 // 61
    {"Add Real Penalty Patreon Options 2"},                                                 // 62
    {"Add Championship Stats"},                                                             // 63
    {""},                                                                                   // 64
    {""},                                                                                   // 65
    {"Add New Permission Groups"},                                                          // 66
    {"Add Practice Weather Multipliers to Championship Events and Race Weekend Sessions"},  // 67
    {"Add Real Penalty Full Course Yellow Speed"},                                          // 68
    {"Add Wiki Guide Links"},                                                               // 69
    {"Add Layouts to Track Kn5 Checksums"},                                                 // 70
    {"Add Discord Notify On Championship Option"},                                          // 71
    {"Correct Practice Graphics Name if Sol is Disabled"},                                  // 72
    {"Enable Block Cross Origin Live Timings Requests"},                                    // 73
    {"Disable Block Cross Origin Live Timings Requests if Not Hosted"},                     // 74
    {"Add Multiple Spectator Cars"},                                                        // 75
    {"Default Event Setup"},                                                                // 76
    {"Add Default Event Setup Permission"},                                                 // 77
    {"Add Drift Results View Permission"},                                                  // 78
    {"Add AutoFill Add Edit Permissions"},                                                  // 79
    {"Save AutoFill Entrants Using UUID"},                                                  // 80
    {"Add Missing UUID to AutoFill Entrants"},                                              // 81
    {"Add Entrants to Default Event Setup"},                                                // 82
    {"Add Practice Date to Championship Events"},                                           // 83
    {"Enable GeoIP Location Lookup"},                                                       // 84
    {"Add Custom Rain Presets Edit Permission"},                                            // 85
    {"Add Default Custom Rain Presets"},                                                    // 86
    {"Add Custom Rain Presets to Race Setups"},                                             // 87
    {"Add HasCompletedIntroWizard to Accounts"},                                            // 88
    {"Add Drift Results Download and Upload Permission"},                                   // 89
    {"Add Second Race to Weather Presets"},                                                 // 90
    {"Add CSP Transition Duration to Weather Presets"},                                     // 91
    {""},                                                                                   // 92
    {"Add Results Delete Permission"},                                                      // 93
    {"Add Partially Locked EntryList to Championships"},                                    // 94
    {"Fix CSP Weather Transition Duration Minimums"},                                       // 95
    {"Add Practice EntryList Type to Championships"},                                       // 96
    {"Add Event Details Weather and Dynamic Track Permissions"},                            // 97
    {"Migrate Custom Rain Presets to Shared JSON Store in Multiserver"},                    // 98
    {"Set Number Of Threads To -1"},                                                        // 99
    {"Add Best Lap to Race Control"},                                                       // 100
    {"Add Missing Class IDs to Championship Sign Up Responses"},                            // 101
    {"Add Enhanced Error Page Permissions"},                                                // 102
    {"Add Teleport Car Flag"},                                                              // 103
    {"Add Real Penalty Safety Car Settings Rolling Start Speed, Normalized Speed Limiter Position "
     "and Too Slow Delta"},                                                        // 104
    {"Migrate Required Apps to Shared JSON Store in Multiserver"},                 // 105
    {"Add Results List API Permission, Live Timings Leaderboard API Permission"},  // 106
    {"Add Championship Meta Files to JSON Store"},                                 // 107
    {"Limit Session Time To One Week"},                                            // 108
    {"Move Live Timings IFrame Options To Server Options Page"},                   // 109
    {"Add Permissions For Custom Race Export"},                                    // 110
    {"Add Car and Track Download Permissions"},                                    // 111
    {"Add Maintenance Task Permission"},                                           // 112
    {"Enable Prevent Web Crawlers"},                                               // 113
    {"Add Permissions for Race Control"},                                          // 114
    {"Add Default Unserved Drive Through Time Penalty"},                           // 115
    {"Add Mandatory Long Pit Default Penalty Options"},                            // 116
    {"Add Race Control Admin Permission"},                                         // 117
    {"Add Discord Driver Joined Default Message"},                                 // 118
    {"Add Default Options For Discord Alert On"},                                  // 119
    {"Set Default Account Cookie Preference"},                                     // 120
    {"Set Cookie Preference For Hosted Admin Account"},                            // 121
    {"Add Default Live Timings Chat Filter"},                                      // 122
    {"Add Default Live Timings Number of Stored Times Per Page"},                  // 123
    {"Set Default Discord Notification Override Options For Championships"},       // 124
    {"Add Permission for Audit Logs Clear"},                                       // 125
}};

}  // namespace

// The span points straight at the constant table, whose storage lasts as long as the program, so
// callers may keep it without copying and have nothing to free. Indexes start at zero while
// versions start at one: version 7, "Add Result Screen Time", is at index 6. A store's version is
// thus also the index of the first entry it still lacks. At version 120 that is index 120, "Set
// Cookie Preference For Hosted Admin Account", with five entries left; at version 125 the index is
// one past the end and must not be read. Entries with an empty name are part of the span too.
std::span<const Migration> Migrations() { return kMigrations; }

// The result is the array's declared bound, not a count of named entries: the eight with an empty
// name are included, which gives 125 rather than 117. A new migration needs both a new last entry
// and a bound raised to 126. Adding the entry alone does not compile, because there are too many
// initializers. Raising the bound alone does compile: the last element is then filled with an
// empty name, and this returns 126 with no migration written for it. The cast turns the unsigned
// size into the int used for versions, and a table of this length fits easily.
int LatestSchemaVersion() { return static_cast<int>(kMigrations.size()); }

}  // namespace msup::store
