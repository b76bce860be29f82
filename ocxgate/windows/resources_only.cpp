// Ocxgate's resources in a DLL of their own (ocxgate_resources.dll) until the control itself
// builds for Windows; the tests read them back as the system does. No code of its own.
