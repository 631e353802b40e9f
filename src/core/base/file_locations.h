#pragma once
// The command line and every fixed file location of the server. Nothing else
// builds these paths.
#include <iosfwd>
#include <string>

class Config;

// Reads the options after the program name into config. False when the
// process must end, with *exit_code (when given) its code: 2 after an
// unrecognised option ("Invalid option: " and the option on out) or
// "--version" (the version on out), 0 after "--help" or "-h" (the usage on
// out).
bool ParseCommandLine(int argc, char** argv, Config& config, std::ostream& out, int* exit_code = nullptr);
// The process-wide Config and standard output.
bool ParseCommandLine(int argc, char** argv, int* exit_code = nullptr);

// Directories, each ending with "/" (or empty when the program's own path
// cannot be read).
std::string GetExecutableDir();
std::string GetInstallDir();
std::string GetLogDir();
std::string GetConfDir();

std::string GetConfigFilePath();
std::string GetRulesFilePath();
// Empty when "--config-file=" moved the configuration file.
std::string GetDrmConfigFilePath();
std::string GetWhipInputFilePath();
// The KeyOS CPIX signer certificate the operator may supply (PEM).
std::string GetKeyOsCpixCertificateFilePath();
std::string GetSessionsFilePath();
std::string GetRecoveredStatsFilePath();
std::string GetRecoveredReadyStatsFilePath();
std::string GetMainLogFilePath();
std::string GetAccessLogFilePath();
std::string GetSessionsLogFilePath();
std::string GetAdvertisementsLogFilePath();
std::string GetManagementAccessLogFilePath();
