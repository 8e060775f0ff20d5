# SPDX-License-Identifier: Apache-2.0
# fish completion for nimbrel-link: command words, the flags of each command (as --flag value
# and --flag=value), severities, and the names of the enrolled phones for --to and forget.

function __nimbrel_link_phones --description 'The names of the enrolled phones'
    nimbrel-link status --json 2>/dev/null | string match -r -g '^      "name": "(.*)",?$' | string replace -a '\\"' '"' | string replace -a '\\\\' '\\'
end

set -l commands enroll enrol send test status forget help version

complete -c nimbrel-link -f
complete -c nimbrel-link -n "not __fish_seen_subcommand_from $commands" -a enroll -d 'Spend an enrolment code from the phone'
complete -c nimbrel-link -n "not __fish_seen_subcommand_from $commands" -a enrol -d 'Spend an enrolment code from the phone'
complete -c nimbrel-link -n "not __fish_seen_subcommand_from $commands" -a send -d "Put an alert on the phone's board"
complete -c nimbrel-link -n "not __fish_seen_subcommand_from $commands" -a test -d 'Send a sev3 so you can watch one arrive'
complete -c nimbrel-link -n "not __fish_seen_subcommand_from $commands" -a status -d 'The phones this machine can reach'
complete -c nimbrel-link -n "not __fish_seen_subcommand_from $commands" -a forget -d 'Stop sending to one phone'
complete -c nimbrel-link -n "not __fish_seen_subcommand_from $commands" -a help -d 'The help text'
complete -c nimbrel-link -n "not __fish_seen_subcommand_from $commands" -a version -d 'The version'
complete -c nimbrel-link -n "not __fish_seen_subcommand_from $commands" -l help -d 'The help text'
complete -c nimbrel-link -n "not __fish_seen_subcommand_from $commands" -l version -d 'The version'

# enroll, enrol
complete -c nimbrel-link -n '__fish_seen_subcommand_from enroll enrol' -l name -x -a '(hostname)' -d 'How the phone will call this machine'
complete -c nimbrel-link -n '__fish_seen_subcommand_from enroll enrol' -l relay -x -d "The relay's base URL"

# send, test
set -l sending '__fish_seen_subcommand_from send test'
complete -c nimbrel-link -n $sending -l sev1 -d 'Severity 1, the highest'
complete -c nimbrel-link -n $sending -l sev2 -d 'Severity 2, the default'
complete -c nimbrel-link -n $sending -l sev3 -d 'Severity 3, the lowest'
complete -c nimbrel-link -n $sending -l sev -x -a 'sev1 sev2 sev3' -d 'Severity by name'
complete -c nimbrel-link -n $sending -l service -x -d 'The service the alert is about'
complete -c nimbrel-link -n $sending -l key -x -d 'What counts as the same alert when it repeats'
complete -c nimbrel-link -n $sending -l link -x -d 'Where to look: a dashboard, a runbook'
complete -c nimbrel-link -n $sending -l topic -x -d 'Which board the alert belongs to'
complete -c nimbrel-link -n $sending -l source -x -d 'Who is sending'
complete -c nimbrel-link -n $sending -l to -x -a '(__nimbrel_link_phones)' -d 'One enrolled phone only'
complete -c nimbrel-link -n $sending -l json -d 'Print the result as one line of JSON'
complete -c nimbrel-link -n $sending -l stdin -d 'Read one alert as JSON on standard input first'

# status
complete -c nimbrel-link -n '__fish_seen_subcommand_from status' -l json -d 'The report as JSON'

# forget: the first argument after it names a phone
complete -c nimbrel-link -n '__fish_seen_subcommand_from forget; and test (count (commandline -opc)) -eq 2' -a '(__nimbrel_link_phones)' -d 'Enrolled phone'
