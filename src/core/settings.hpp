// The settings store: one process-wide JSON object persisted as config.json in the data folder.
// Every change is saved at once; reads never fail. A config.json that could not be read this time
// is never written over, and one that cannot be used is kept under a name of its own.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tolvane {

using json = nlohmann::json;

// The built-in defaults the file is overlaid on.
json settings_defaults();

json store_get(const std::string& key);                 // copy, null when absent
std::string store_get_string(const std::string& key);   // "" unless a JSON string
bool store_get_bool(const std::string& key);            // true only for JSON true
// The launcher's own writes: the value holds in memory for this run whatever the disk says, and a
// write the disk refused is logged and answered (the system's text, or why nothing is saved at
// all), so each caller tells the player what a lost value costs.
Status store_set(const std::string& key, json value);
Status store_set_many(std::vector<std::pair<std::string, json>> pairs);  // saves even when empty
Status store_remove(const std::string& key);
// Stores value only while key still holds expected, so a change made meanwhile (a save from the
// page) is never overwritten; true when stored.
bool store_replace_if(const std::string& key, const json& expected, json value);
// store_set_many for the player's own saves: the write's failure (the system's text, e.g.
// "No space left on device"), and a refused save takes its keys back to what the file holds.
Status store_set_many_checked(std::vector<std::pair<std::string, json>> pairs);
// store_remove with the same answer: a refused removal puts the key back.
Status store_remove_checked(const std::string& key);
// For a value that holds for this run whatever the disk says (a sign-in, a sign-out): a refused
// save keeps it in memory, and no later save writes it, so the file keeps what it held and the
// next start finds that. Logged and answered as store_set_many.
Status store_set_many_this_run(std::vector<std::pair<std::string, json>> pairs);

// Fails with what the player is told while config.json could not be read at this start: nothing
// the stored settings choose (the folders, the copy, the installs, the link handler, the launch)
// may run on the defaults in their place.
Status stored_settings_in_force();

// What the player is told at start about the settings file, finished and translated: it could not
// be read now (its path and what to do; saves are refused until a start reads it), or it could not
// be used and was set aside at this start under the copy's name. "" when there is nothing to say.
std::string settings_store_notice();

// Tests: forget the in-memory store so the next use loads config.json anew.
void store_reset_for_tests();

}  // namespace tolvane
