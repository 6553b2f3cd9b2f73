# Sourced first by the shell tools: -h or --help as the only argument prints the script's
# header comment, its usage, on stdout and exits 0 before the script touches anything.
if [ $# -eq 1 ] && { [ "$1" = -h ] || [ "$1" = --help ]; }; then
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
