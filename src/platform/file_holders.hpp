// Who holds a file another program has open: a failure on such a file names the file and, where
// the system can tell, the program, so the player knows what to close.
#pragma once
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tolvane::platform {

// Whether the error is one the system gives for a file another program has open (a sharing or
// lock violation, a file mapped or running; on Windows also the denial a rename over a file held
// without delete sharing gets, which a real lack of rights gives as well).
bool may_be_held_by_another_program(const std::error_code& ec);
// Whether the error says for sure that another program holds the file.
bool surely_held_by_another_program(const std::error_code& ec);
// The names of the programs that have the file open, as the system shows them (Windows' Restart
// Manager); empty where the system cannot tell or none is known.
std::vector<std::string> programs_holding(const std::filesystem::path& file);

}  // namespace tolvane::platform
