#!/usr/bin/env bash
# Changes the simulated site of scripts/demo.sh while it runs, through the
# central-server stand-in (the same controls as on its page):
#
#   demo-control.sh add ID PORT [PROFILE [TRANSPORT [UNIT]]]   a controller joins the site
#   demo-control.sh interval SECONDS      every controller's polling interval
#   demo-control.sh archive ID            a controller leaves the site
#   demo-control.sh revoke                the collector's token is refused from now on
#   demo-control.sh code                  a one-time code that pairs the collector again
#   demo-control.sh refuse [COUNT]        the next batches refused with 400
#   demo-control.sh fail [COUNT]          the next batches answered 500
#   demo-control.sh down SECONDS          the server answers nothing for a while
#   demo-control.sh clear                 scripted faults forgotten
#   demo-control.sh status                what the server has received, in short
#   demo-control.sh release FILE VERSION  offers FILE (a Windows build) as release VERSION
#   demo-control.sh release none          offers no release again
#
# The stand-in's admin address is DEMO_SERVER_ADMIN (default 127.0.0.1:8444).
set -euo pipefail
admin=${DEMO_SERVER_ADMIN:-127.0.0.1:8444}

usage() { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
number() { [[ $1 =~ ^[0-9]+$ ]] || { echo "not a number: $1" >&2; exit 2; }; echo "$1"; }
name() { [[ $1 =~ ^[A-Za-z0-9_.-]+$ ]] || { echo "not a name: $1" >&2; exit 2; }; echo "$1"; }
control() {
  curl -sS -X POST -H 'Content-Type: application/json' --data-binary "$1" "http://$admin/admin/control"
  echo
}

[[ $# -ge 1 ]] || usage
case $1 in
  help | -h | --help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  add)
    [[ $# -ge 3 ]] || usage
    control "{\"action\":\"add_controller\",\"collector_id\":\"$(name "$2")\",\"port\":$(number "$3"),\"profile\":\"$(name "${4:-deif_agc150_1_17_1_core}")\",\"transport\":\"$(name "${5:-modbus_tcp}")\",\"unit_id\":$(number "${6:-1}")}" ;;
  interval) [[ $# -eq 2 ]] || usage; control "{\"action\":\"set_interval\",\"seconds\":$(number "$2")}" ;;
  archive) [[ $# -eq 2 ]] || usage; control "{\"action\":\"archive\",\"collector_id\":\"$(name "$2")\"}" ;;
  revoke) control '{"action":"revoke"}' ;;
  code) control '{"action":"issue_code"}' ;;
  refuse) control "{\"action\":\"refuse_batches\",\"count\":$(number "${2:-3}")}" ;;
  fail) control "{\"action\":\"fail_batches\",\"count\":$(number "${2:-3}")}" ;;
  down) [[ $# -eq 2 ]] || usage; control "{\"action\":\"down\",\"seconds\":$(number "$2")}" ;;
  clear) control '{"action":"clear_rules"}' ;;
  status)
    curl -sS "http://$admin/admin/overview" | sed -E 's/.*"heartbeat_count":([0-9]+).*"ingested":([0-9]+).*/heartbeats received: \1, observations received: \2/' ;;
  release)
    if [[ $# -eq 2 && $2 == none ]]; then
      body='{"manifest":null}'
    else
      [[ $# -eq 3 && -f $2 ]] || usage
      file=$(realpath "$2")
      [[ $file =~ ^[A-Za-z0-9_./-]+$ ]] || { echo "a path of letters, digits and _ . / - only: $file" >&2; exit 2; }
      [[ $3 =~ ^v[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "not a release version (vMAJOR.MINOR.PATCH): $3" >&2; exit 2; }
      body="{\"release\":{\"file\":\"$file\",\"version\":\"$3\"}}"
    fi
    curl -sS -X PUT -H 'Content-Type: application/json' --data-binary "$body" "http://$admin/admin/update"
    echo ;;
  *) usage ;;
esac
