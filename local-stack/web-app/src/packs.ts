// Installed pack screens are ordinary Pages.
// The build writes this index anew from the installed packs; with none that
// has screens it stays empty.
export {};
